// The single-instance guard on the D-Bus session bus.
//
// The first instance owns the name `single_instance_name(app id)` and serves
// "org.SingleInstance.DBus"."ExecuteCallback"(as arguments, s working directory) at
// `single_instance_path(name)`; the callback runs on the guard's own thread (its own
// GMainContext). A later start finds the name taken and hands its arguments over instead.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";

std::string single_instance_name(const std::string& app_id);
// "/" + the name with every "." replaced by "/" and then every "-" by "_".
std::string single_instance_path(const std::string& name);

using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstanceGuard {
 public:
  enum class Outcome {
    Owner,       // this process holds the name and serves the object
    Taken,       // another connection owns the name: this is a second start
    Unavailable  // no bus or another failure: run on without the guard
  };

  // Connects to the bus at `bus_address` (the session bus when empty), serves the object and
  // requests the name. The guard's thread lives as long as the guard when it is the owner.
  static std::unique_ptr<SingleInstanceGuard> start(const std::string& app_id, SecondInstanceCallback callback,
                                                    const std::string& bus_address = {});
  ~SingleInstanceGuard();

  Outcome outcome() const { return outcome_; }
  // Gives the name back (errors ignored). Safe to call more than once.
  void release();

  struct Impl;

 private:
  explicit SingleInstanceGuard(std::shared_ptr<Impl> impl, Outcome outcome);
  std::shared_ptr<Impl> impl_;
  Outcome outcome_;
};

// Calls "ExecuteCallback" on the owner over a new connection; false when the connection or the
// call failed.
bool call_running_instance(const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& bus_address = {});

// This process's argument list (program path first) and working directory ("" when it cannot be
// read or is not UTF-8).
std::vector<std::string> own_arguments();
std::string own_working_directory();

}  // namespace kelvo
