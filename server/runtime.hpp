// The program's asynchronous runtime: one worker thread per core, each running an io_context of
// its own, kept alive for the whole run. The control server spreads its connections over the
// workers, so everything one request sets off (its read, its handler, its reply, the read of the
// next request) runs on the one thread that was woken for it, while requests of other
// connections go on beside it. The first worker carries the server task, its timers and the
// accepting of connections.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace kelvo {

// The io_contexts that connections are spread over, each new connection on the next in turn.
using ConnectionContexts = std::vector<boost::asio::io_context*>;

class Runtime {
 public:
  // The first worker's context.
  boost::asio::io_context& io() { return *workers_.front(); }
  ConnectionContexts contexts() const;
  // The kernel's ids of the worker threads, for measuring them.
  std::vector<pid_t> thread_ids() const { return tids_; }

 private:
  friend Runtime& build_runtime();
  Runtime() = default;

  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<pid_t> tids_;
};

// Starts one worker per core and returns the runtime, which is never freed. Throws when a thread
// cannot be started.
Runtime& build_runtime();

}  // namespace kelvo
