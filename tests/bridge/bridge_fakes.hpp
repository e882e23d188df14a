// Test doubles for the control-bridge handlers: a ResponseWriter that records the one reply, an
// AppHandle with scripted windows that records every request, and recording media controls.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/command.hpp"
#include "server/app_handle.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/media_controls.hpp"
#include "server/router.hpp"

namespace kelvo::testing {

// Only send is expected from a handler under test. Every other writer call is counted, so sends()
// above 1 reveals an extra reply or a streaming call.
class RecordingWriter : public ResponseWriter {
 public:
  void send(Response response) override {
    std::function<void()> none;
    {
      std::lock_guard lock(mutex_);
      ++sends_;
      response_ = std::move(response);
      // The old callback moves into `none` and is destroyed at the end of send, after the lock has
      // been released.
      gone_callback_.swap(none);  // a complete reply: the callback will not run
    }
    done_.notify_all();
  }
  void send_head(Response) override { unexpected(); }
  bool write(std::string) override { return unexpected(), false; }
  void on_drained(std::function<void()>) override { unexpected(); }
  void finish() override { unexpected(); }
  void abort() override { unexpected(); }
  bool client_gone() const override {
    std::lock_guard lock(mutex_);
    return gone_;
  }
  void on_client_gone(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    gone_callback_ = std::move(callback);
  }

  // The client disconnects: runs the registered callback once.
  void go_away() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      callback.swap(gone_callback_);
    }
    // The callback is taken under the lock but run outside it, so it may call back into the
    // writer; because it is taken, a second go_away runs nothing.
    if (callback) callback();
  }

  // The reply, waiting for it up to `limit`.
  std::optional<Response> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // When the limit passes, returns whatever has been recorded, which is nullopt if no reply
    // came.
    done_.wait_for(lock, limit, [&] { return response_.has_value(); });
    return response_;
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return response_.has_value();
  }
  int sends() const {
    std::lock_guard lock(mutex_);
    // Other calls are counted as sends, so a test that checks for exactly one reply also catches
    // them.
    return sends_ + other_calls_;
  }

 private:
  void unexpected() {
    std::lock_guard lock(mutex_);
    ++other_calls_;
  }

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Response> response_;
  std::function<void()> gone_callback_;
  int sends_ = 0, other_calls_ = 0;
  bool gone_ = false;
};

// Scripted state of one window. Requests change this state, and the optional errors make show or
// eval fail with their text.
struct FakeWindow {
  bool visible = false;
  bool focused = false;
  PhysicalPosition position;
  PhysicalSize size;
  // scale defaults to 1.0 and monitor to none; scale_factor and current_monitor pass them on
  // unchanged.
  std::optional<double> scale = 1.0;
  std::optional<MonitorInfo> monitor;
  std::optional<std::string> show_error, eval_error;
  bool queries_fail = false;          // is_visible / is_focused / outer_position / outer_size fail
  std::chrono::milliseconds busy{0};  // each request waits this long first (a main loop that is busy)
};

// Windows exist only when added. Every request is recorded as one line, e.g. "show toast".
class FakeAppHandle : public AppHandle {
 public:
  // Clears the windows and both records; the fake itself stays in its slot.
  void reset() {
    std::lock_guard lock(mutex_);
    windows_.clear();
    calls_.clear();
    scripts_.clear();
  }
  void add_window(const std::string& label, FakeWindow window) {
    std::lock_guard lock(mutex_);
    windows_[label] = std::move(window);
  }
  FakeWindow window(const std::string& label) {
    std::lock_guard lock(mutex_);
    // at throws std::out_of_range for a label that was never added.
    return windows_.at(label);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) > 0;
  }
  bool show(std::string_view label) override { return show_reporting(label).ok; }
  WindowResult show_reporting(std::string_view label) override {
    return act("show", label, [](FakeWindow& w) -> WindowResult {
      if (w.show_error) return WindowResult::failure(*w.show_error);
      w.visible = true;
      return true;
    });
  }
  bool hide(std::string_view label) override {
    // The assignment yields false, so the negation reports success while it hides the window.
    return act("hide", label, [](FakeWindow& w) { return WindowResult(!(w.visible = false)); }).ok;
  }
  bool set_focus(std::string_view label) override {
    return act("set_focus", label, [](FakeWindow& w) { return WindowResult(w.focused = true); }).ok;
  }
  bool unminimize(std::string_view label) override {
    return act("unminimize", label, [](FakeWindow&) { return WindowResult(true); }).ok;
  }
  std::optional<bool> is_visible(std::string_view label) override {
    return query<bool>("is_visible", label, [](FakeWindow& w) { return w.visible; });
  }
  std::optional<bool> is_focused(std::string_view label) override {
    return query<bool>("is_focused", label, [](FakeWindow& w) { return w.focused; });
  }
  std::optional<PhysicalPosition> outer_position(std::string_view label) override {
    return query<PhysicalPosition>("outer_position", label, [](FakeWindow& w) { return w.position; });
  }
  std::optional<PhysicalSize> outer_size(std::string_view label) override {
    return query<PhysicalSize>("outer_size", label, [](FakeWindow& w) { return w.size; });
  }
  // Unlike query, this waits out no busy time and ignores queries_fail; only a missing window
  // gives nullopt.
  std::optional<double> scale_factor(std::string_view label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("scale_factor " + std::string(label));
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? std::nullopt : it->second.scale;
  }
  std::optional<MonitorInfo> current_monitor(std::string_view label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("current_monitor " + std::string(label));
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? std::nullopt : it->second.monitor;
  }
  // The point is appended to the record, as in "set_position main 10 20".
  bool set_position(std::string_view label, PhysicalPosition p) override {
    return act(
               "set_position", label,
               [p](FakeWindow& w) {
                 w.position = p;
                 return WindowResult(true);
               },
               " " + std::to_string(p.x) + " " + std::to_string(p.y))
        .ok;
  }
  bool set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return act(
               "set_ignore_cursor_events", label, [](FakeWindow&) { return WindowResult(true); },
               ignore ? " true" : " false")
        .ok;
  }
  bool set_always_on_top(std::string_view label, bool on_top) override {
    return act(
               "set_always_on_top", label, [](FakeWindow&) { return WindowResult(true); }, on_top ? " true" : " false")
        .ok;
  }
  bool eval(std::string_view label, std::string script) override { return eval_reporting(label, std::move(script)).ok; }
  WindowResult eval_reporting(std::string_view label, std::string script) override {
    return act("eval", label, [&](FakeWindow& w) -> WindowResult {
      // The script is recorded before the error check, so a failing eval still shows up in
      // scripts().
      scripts_.push_back(script);
      if (w.eval_error) return WindowResult::failure(*w.eval_error);
      return true;
    });
  }
  void close(std::string_view label) override {
    act("close", label, [](FakeWindow& w) { return WindowResult(!(w.visible = false)); });
  }

 private:
  // Waits out the window's `busy` time, outside the lock.
  void wait_busy(std::string_view label) {
    std::chrono::milliseconds busy{0};
    {
      std::lock_guard lock(mutex_);
      if (auto it = windows_.find(std::string(label)); it != windows_.end()) busy = it->second.busy;
    }
    // Other threads' requests keep running during the sleep.
    if (busy.count() > 0) std::this_thread::sleep_for(busy);
  }
  template <typename F>
  WindowResult act(const char* what, std::string_view label, F&& f, const std::string& args = "") {
    wait_busy(label);
    std::lock_guard lock(mutex_);
    // The call is recorded before the window lookup, so a request for a missing window is still
    // recorded and then fails with "no such window".
    calls_.push_back(std::string(what) + " " + std::string(label) + args);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return WindowResult::failure("no such window");
    // f runs with the lock held, so it may touch windows_ and scripts_ directly but must not call
    // back into the fake.
    return f(it->second);
  }
  template <typename T, typename F>
  std::optional<T> query(const char* what, std::string_view label, F&& f) {
    wait_busy(label);
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(what) + " " + std::string(label));
    auto it = windows_.find(std::string(label));
    // A missing window and a window with queries_fail both give nullopt.
    if (it == windows_.end() || it->second.queries_fail) return std::nullopt;
    return f(it->second);
  }

  std::mutex mutex_;
  std::map<std::string, FakeWindow> windows_;
  std::vector<std::string> calls_;
  std::vector<std::string> scripts_;
};

class FakeMediaControls : public MediaControls {
 public:
  struct Record {
    std::vector<MediaTrackInfo> tracks;
    std::vector<MediaPlaybackState> playbacks;
  };
  // The mutex and the record are shared with a MediaRecorder, so a test can read what these
  // controls received even though the slot owns the controls.
  explicit FakeMediaControls(std::shared_ptr<std::mutex> mutex, std::shared_ptr<Record> record)
      : mutex_(std::move(mutex)), record_(std::move(record)) {}
  // Both publish calls always report success.
  bool publish_track(const MediaTrackInfo& track) override {
    std::lock_guard lock(*mutex_);
    record_->tracks.push_back(track);
    return true;
  }
  bool publish_playback(const MediaPlaybackState& state) override {
    std::lock_guard lock(*mutex_);
    record_->playbacks.push_back(state);
    return true;
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<Record> record_;
};

// What the installed media controls were given. The slot is filled once per process.
struct MediaRecorder {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<FakeMediaControls::Record> record = std::make_shared<FakeMediaControls::Record>();
  // Returns a copy taken under the shared mutex, so the copy stays stable while the controls keep
  // publishing.
  FakeMediaControls::Record snapshot() {
    std::lock_guard lock(*mutex);
    return *record;
  }
  void clear() {
    std::lock_guard lock(*mutex);
    *record = {};
  }
};

// The process-wide fakes, put into the set-once slots at the first call.
inline FakeAppHandle& installed_app_handle() {
  // The handle is put into its slot only once. The leaked shared_ptr keeps the fake alive for the
  // whole process, so later tests see the same instance.
  static auto* fake = [] {
    auto handle = std::make_shared<FakeAppHandle>();
    app_handle_slot().set(handle);
    return new std::shared_ptr<FakeAppHandle>(handle);
  }();
  return **fake;
}
inline MediaRecorder& installed_media_controls() {
  static auto* recorder = [] {
    auto* r = new MediaRecorder;
    // The fake controls go into the slot wrapped in a LockedMediaControls; the recorder keeps only
    // the shared mutex and record.
    auto locked = std::make_shared<LockedMediaControls>();
    locked->controls = std::make_unique<FakeMediaControls>(r->mutex, r->record);
    media_controls_slot().set(locked);
    return r;
  }();
  return *recorder;
}

// A test clock: a fixed base plus an offset that the test moves.
class ManualClock {
 public:
  // The offset is atomic, so now() may run on runtime threads while the test calls set.
  std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void set(std::chrono::nanoseconds offset) { offset_ns_ = offset.count(); }
  // The function captures this, so the clock must outlive every use of the function.
  MonotonicClock function() {
    return [this] { return now(); };
  }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
};

// An AppState with runtime threads, and calls of handlers as the router would make them.
class BridgeHarness {
 public:
  // The AppState is built in the body, after io_ and the work guard exist, and it gets the sending
  // half of the player channel.
  explicit BridgeHarness(unsigned threads = 2) : channel_(make_channel<PlayerCommand>()) {
    state_ =
        std::make_unique<AppState>(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(), channel_.first);
    // The work guard keeps run() from returning when there is no work, so these threads stay
    // available until the destructor resets the guard.
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BridgeHarness() {
    // Releasing the guard and stopping the context make every run() return, so the joins can
    // finish.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // Polls still waiting sit in the notifier and own timers of io_: free them while io_ lives.
    state_.reset();
  }

  AppState& state() { return *state_; }
  boost::asio::io_context& io() { return io_; }
  // What the handlers sent to the player.
  Receiver<PlayerCommand>& player_commands() { return channel_.second; }

  static Request request(http::verb method, std::string target, std::string body = {}) {
    // Version 11 means HTTP/1.1; prepare_payload sets the length header from the body.
    Request r{method, target, 11};
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
  }

  // Starts a handler; the writer gets the reply, now or later.
  std::shared_ptr<RecordingWriter> start(Handler handler, http::verb method, std::string target,
                                         std::string body = {}) {
    auto writer = std::make_shared<RecordingWriter>();
    // The route table's method rule for the target's path comes first, as in the router.
    static const Router table = make_control_router(Handler{});
    // The table is built once with an empty Handler and serves only for route matching and method
    // rules here.
    const RouteMatch match = table.match(target_path(target));
    // When the matched route's method rule answers, the writer already holds the reply and the
    // handler is not run; a target with no matching route goes straight to the handler.
    if (match.route && answer_unserved_method(*match.route, method, writer)) return writer;
    // The context carries the harness's state and the io_context executor, so asynchronous replies
    // run on the harness threads.
    RequestContext ctx{*state_, io_.get_executor()};
    handler(ctx, request(method, std::move(target), std::move(body)), writer);
    return writer;
  }
  // Runs a handler and waits for its reply.
  Response call(Handler handler, http::verb method, std::string target, std::string body = {}) {
    auto writer = start(std::move(handler), method, std::move(target), std::move(body));
    auto response = writer->wait();
    // If no reply comes within wait's default ten seconds, this becomes an exception that names
    // the target.
    if (!response) throw std::runtime_error("no reply from " + target);
    return *response;
  }

 private:
  std::pair<Sender<PlayerCommand>, Receiver<PlayerCommand>> channel_;
  std::unique_ptr<AppState> state_;
  // io_ is declared after state_, so it is destroyed before state_; this is why the destructor
  // resets state_ by hand.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

inline Json body_json(const Response& r) {
  return Json::parse(r.body());
}

}  // namespace kelvo::testing
