// Reads a forwarded request's body (one that arrives after its request) in test fallbacks.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/body_stream.hpp"

namespace kelvo::testing {

// Reads `stream` to its end on a thread of its own; `done` gets the bytes, or nothing when the
// body failed.
inline void collect_body(std::shared_ptr<BodyStream> stream, std::function<void(std::optional<std::string>)> done) {
  std::thread([stream = std::move(stream), done = std::move(done)] {
    std::string body;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      const std::size_t n = stream->take(chunk.data(), chunk.size());
      body.append(chunk.data(), n);
      if (n > 0) continue;
      if (stream->failure() != BodyStream::Failure::None) return done(std::nullopt);
      if (stream->drained()) return done(std::move(body));
      std::promise<void> more;
      stream->on_data([&more] { more.set_value(); });
      more.get_future().wait();
    }
  }).detach();
}

}  // namespace kelvo::testing
