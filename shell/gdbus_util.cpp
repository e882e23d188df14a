/*
 * Opens private GDBus connections, asks the bus driver to grant or release well-known names, and
 * runs a GMainContext on a thread of its own. ServiceThread::start runs setup on the new thread
 * with that context as its thread default, so objects registered there dispatch on that thread.
 * The loop runs only when setup succeeds; post then queues jobs onto it, and the destructor queues
 * a quit and joins the thread.
 */
#include "shell/gdbus_util.hpp"

namespace kelvo {

GDBusConnection* open_private_bus(const std::string& address, std::string* error) {
  GError* err = nullptr;
  gchar* bus =
      address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err) : g_strdup(address.c_str());
  if (!bus) {
    // The message is copied into *error before g_clear_error frees it.
    if (error) *error = err ? err->message : "no session bus";
    g_clear_error(&err);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(bus);
  if (!connection) {
    if (error) *error = err ? err->message : "cannot connect";
    g_clear_error(&err);
    return nullptr;
  }
  // A closed connection then does not end the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

guint32 request_bus_name(GDBusConnection* connection, const std::string& name, guint32 flags) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), flags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Any error, a timeout at the default limit included, reads as 0 with no detail.
  if (!reply) return 0;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

void release_bus_name(GDBusConnection* connection, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace kelvo

#include <future>
#include <system_error>

namespace kelvo {

ServiceThread::ServiceThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

ServiceThread::~ServiceThread() {
  if (thread_.joinable()) {
    // The quit is queued like any job, so the loop stops when its context reaches it; join then
    // waits for the thread to pop the context.
    post([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::unique_ptr<ServiceThread> ServiceThread::start(std::function<bool()> setup) {
  std::unique_ptr<ServiceThread> service(new ServiceThread);
  std::promise<bool> ready;
  std::future<bool> started = ready.get_future();
  try {
    service->thread_ = std::thread([ctx = service->context_, loop = service->loop_, &setup, &ready] {
      g_main_context_push_thread_default(ctx);
      const bool ok = setup();
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // Blocks until setup has reported, which keeps setup and the promise, both captured by
  // reference, alive while the thread uses them.
  if (!started.get()) {
    service->thread_.join();
    return nullptr;
  }
  return service;
}

void ServiceThread::post(std::function<void()> job) {
  auto* owned = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kelvo
