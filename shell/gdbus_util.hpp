// Small GDBus helpers shared by the shell's bus services.
#pragma once

#include <gio/gio.h>

#include <string>

namespace kelvo {

// A connection of its own to the bus at `address` (the session bus when empty), or null.
GDBusConnection* open_private_bus(const std::string& address, std::string* error = nullptr);

// The bus's answer to RequestName (1 primary owner, 2 in queue, 3 exists, 4 already owner), or 0.
guint32 request_bus_name(GDBusConnection* connection, const std::string& name, guint32 flags);

void release_bus_name(GDBusConnection* connection, const std::string& name);

}  // namespace kelvo

#include <functional>
#include <memory>
#include <thread>

namespace kelvo {

// A thread that runs its own GMainContext: bus objects registered from `setup` (which runs
// first, on the thread, with that context as the thread default) dispatch their calls there.
class ServiceThread {
 public:
  // Null when `setup` returned false (the thread has ended by then) or the thread cannot start.
  static std::unique_ptr<ServiceThread> start(std::function<bool()> setup);
  // Stops the loop and joins the thread.
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Queues `job` on the thread; never waits.
  void post(std::function<void()> job);
  GMainContext* context() const { return context_; }

 private:
  ServiceThread();
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace kelvo
