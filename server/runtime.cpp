#include "server/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <thread>

namespace kelvo {

ConnectionContexts Runtime::contexts() const {
  ConnectionContexts out;
  for (const auto& io : workers_) out.push_back(io.get());
  return out;
}

Runtime& build_runtime() {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  auto* runtime = new Runtime();
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: the hint lets work that a handler sets off stay on its own thread
    // instead of waking another worker for it. Other threads may still post to the context.
    auto& io = *runtime->workers_.emplace_back(std::make_unique<boost::asio::io_context>(1));
    std::promise<pid_t> started;
    auto tid = started.get_future();
    // Detached: the runtime and its contexts are never freed, so `io` outlives the thread.
    std::thread([&io, &started] {
      auto work = boost::asio::make_work_guard(io);
      started.set_value(gettid());
      io.run();
    }).detach();
    runtime->tids_.push_back(tid.get());
  }
  return *runtime;
}

}  // namespace kelvo
