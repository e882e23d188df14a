// The hub health check and its re-check loop.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <mutex>

#include "server/app_state.hpp"
#include "server/upstream/reply_head.hpp"
#include "server/upstream/upstream.hpp"
#include "server/upstream/upstream_loop.hpp"

namespace kelvo {

namespace {

// One health check over the three clients, one client after the other. Upstream thread only.
struct Probe {
  // Points at the caller's array, which must outlive the whole check.
  const std::array<HttpClient, 3>* clients;
  // Called once, with the index of the first client that passed or with nullopt when none did.
  std::function<void(std::optional<std::size_t>)> done;
  std::size_t next = 0;
  CURL* easy = nullptr;
  ReplyHeadParser head;
  bool passed = false;
};

// libcurl hands over the head one line at a time. Returning a count other than length aborts the
// transfer, so the completion's CURLcode is ignored and passed alone decides.
size_t probe_header(char* data, size_t size, size_t count, void* user) {
  auto& probe = *static_cast<Probe*>(user);
  const size_t length = size * count;
  if (!probe.head.feed({data, length})) return length;
  // Only a 2xx status passes: 204 passes, 503 fails.
  probe.passed = probe.head.status() >= 200 && probe.head.status() <= 299;
  return 0;  // the head is all we wanted: end the transfer without reading the body
}

// Any body byte that arrives ends the transfer.
size_t probe_body(char*, size_t, size_t, void*) {
  return 0;
}

// Each client's completion starts the next client, so the clients are checked one at a time on the
// upstream thread.
void probe_next(std::shared_ptr<Probe> probe) {
  if (probe->next == probe->clients->size()) {
    probe->done(std::nullopt);
    return;
  }
  const HttpClient& client = (*probe->clients)[probe->next];
  // Reset for each client so that one client's head cannot decide the next client's result.
  probe->head = {};
  probe->passed = false;
  probe->easy = client.curl != nullptr ? curl_easy_init() : nullptr;
  if (probe->easy == nullptr) {  // a client that was never built fails its check
    ++probe->next;
    probe_next(probe);
    return;
  }
  const std::string url = client.base_url + "/health";
  client.apply(probe->easy);
  curl_easy_setopt(probe->easy, CURLOPT_URL, url.c_str());
  // This bounds each client's check; when all three time out, the whole check takes three times
  // this.
  curl_easy_setopt(probe->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kHealthCheckTimeout.count()));
  curl_easy_setopt(probe->easy, CURLOPT_HEADERFUNCTION, probe_header);
  curl_easy_setopt(probe->easy, CURLOPT_HEADERDATA, probe.get());
  curl_easy_setopt(probe->easy, CURLOPT_WRITEFUNCTION, probe_body);
  // The captured probe keeps the Probe alive while the transfer runs, because HEADERDATA holds
  // only a raw pointer to it.
  UpstreamLoop::get().add(probe->easy, [probe](CURLcode) {
    curl_easy_cleanup(probe->easy);
    probe->easy = nullptr;
    if (probe->passed) {
      // If hub 0 fails and hub 1 passes, done gets 1 and hub 2 is never tried.
      probe->done(probe->next);
      return;
    }
    ++probe->next;
    probe_next(probe);
  });
}

void schedule_check(AppState& state, std::shared_ptr<boost::asio::steady_timer> timer,
                    std::chrono::milliseconds interval) {
  timer->expires_after(interval);
  // The captured timer keeps itself alive from one wait to the next, and the loop stops only when
  // a wait ends with an error.
  timer->async_wait([&state, timer, interval](const boost::system::error_code& ec) {
    if (ec) return;  // the runtime is shutting down
    // This callback runs on the upstream thread, so the selected index is written under its mutex.
    probe_upstream_async(state.upstream_clients, [&state, timer, interval](std::optional<std::size_t> found) {
      {
        std::unique_lock lock(state.selected_upstream.mutex);
        state.selected_upstream.index = found;
      }
      // The next wait counts from the end of this check; arm it on the runtime, not here.
      boost::asio::post(timer->get_executor(), [&state, timer, interval] { schedule_check(state, timer, interval); });
    });
  });
}

}  // namespace

// Returns at once; done runs later on the upstream thread.
void probe_upstream_async(const std::array<HttpClient, 3>& clients,
                          std::function<void(std::optional<std::size_t>)> done) {
  auto probe = std::make_shared<Probe>();
  probe->clients = &clients;
  probe->done = std::move(done);
  UpstreamLoop::get().post([probe] { probe_next(probe); });
}

// Blocks the calling thread until the check ends, so a caller on the upstream thread would wait on
// work queued behind it.
std::optional<std::size_t> probe_upstream(const std::array<HttpClient, 3>& clients) {
  std::promise<std::optional<std::size_t>> result;
  auto future = result.get_future();
  probe_upstream_async(clients, [&result](std::optional<std::size_t> found) { result.set_value(found); });
  return future.get();
}

void spawn_upstream_watch_loop(AppState& state, boost::asio::any_io_executor executor,
                               std::chrono::milliseconds interval) {
  schedule_check(state, std::make_shared<boost::asio::steady_timer>(executor), interval);
}

void start_upstream_road(AppState& state, boost::asio::any_io_executor executor, std::function<void()> ready,
                         std::chrono::milliseconds interval) {
  // The first check runs before the watch loop starts, and the loop's first re-check comes one
  // interval after this check ends.
  probe_upstream_async(state.upstream_clients, [&state, executor, ready = std::move(ready),
                                                interval](std::optional<std::size_t> found) mutable {
    {
      std::unique_lock lock(state.selected_upstream.mutex);
      state.selected_upstream.index = found;
    }
    spawn_upstream_watch_loop(state, executor, interval);
    // ready runs on the runtime's executor, only after the first result is stored.
    boost::asio::post(executor, std::move(ready));
  });
}

}  // namespace kelvo
