// Fan-out of the service's events to every open event stream.
//
// `publish` may be called from any thread (request handlers, the scheduler); each subscriber has
// its own queue, read by the connection thread that serves that stream. The bus also keeps the
// most recent events it sent, for the test seams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::devhub {

class EventBus {
 public:
  struct Subscriber {
    std::deque<std::string> queue;  // guarded by the bus's mutex
  };
  using SubscriberPtr = std::shared_ptr<Subscriber>;

  SubscriberPtr subscribe();
  void unsubscribe(const SubscriberPtr& subscriber);

  // Sends the event (a JSON object with `type`) to every subscriber.
  void publish(const nlohmann::json& event);

  enum class Wait { event, timeout, closed };
  // Waits up to `timeout` for the subscriber's next event; fills `data` with its JSON text.
  Wait next(const SubscriberPtr& subscriber, std::chrono::milliseconds timeout, std::string& data);

  // Ends every wait; later waits return `closed` at once.
  void close();

  std::size_t subscriber_count() const;
  std::vector<nlohmann::json> recent() const;  // oldest first, at most 200

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SubscriberPtr> subscribers_;  // guarded by mutex_
  std::deque<nlohmann::json> recent_;       // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
};

}  // namespace kelvo::devhub
