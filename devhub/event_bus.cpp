/*
 * Fans events out across threads. publish serialises an event once, appends the text to every
 * subscriber's queue under the bus mutex, and wakes all waiters. next blocks a stream thread on
 * the shared condition variable until its own queue has text, the timeout passes, or close is
 * called. Alongside the queues, a capped deque keeps the last 200 published events.
 */
#include "devhub/event_bus.hpp"

#include <algorithm>

namespace kelvo::devhub {

EventBus::SubscriberPtr EventBus::subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
  return subscriber;
}

void EventBus::unsubscribe(const SubscriberPtr& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

void EventBus::publish(const nlohmann::json& event) {
  std::string text = event.dump();
  {
    std::lock_guard lock(mutex_);
    // Only subscribers present at this moment get the event; one that subscribes later starts from
    // the next publish.
    for (auto& s : subscribers_) s->queue.push_back(text);
    recent_.push_back(event);
    if (recent_.size() > 200) recent_.pop_front();
  }
  changed_.notify_all();
}

EventBus::Wait EventBus::next(const SubscriberPtr& subscriber, std::chrono::milliseconds timeout, std::string& data) {
  std::unique_lock lock(mutex_);
  bool ready = changed_.wait_for(lock, timeout, [&] { return closed_ || !subscriber->queue.empty(); });
  // Closing is checked before the queue, so events still queued when close is called are never
  // handed out.
  if (closed_) return Wait::closed;
  if (!ready) return Wait::timeout;
  data = std::move(subscriber->queue.front());
  subscriber->queue.pop_front();
  return Wait::event;
}

void EventBus::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

std::vector<nlohmann::json> EventBus::recent() const {
  std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace kelvo::devhub
