// An AppHandle that records every request and answers from a table of windows.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/app_handle.hpp"

namespace kelvo::test {

// Stands in for AppHandle. Window requests append "<request> <label>" to calls_, and answers come
// from windows_. A label that was never added is still recorded, but its requests fail or return
// nullopt. Position, size, scale, monitor, cursor, always-on-top and eval requests are not
// recorded and always report failure.
class RecordingAppHandle : public AppHandle {
 public:
  struct Window {
    bool visible = false;
  };

  // operator[] creates a missing entry, so this and set_visible both add a window when the label
  // is new.
  void add_window(const std::string& label, bool visible = false) {
    std::lock_guard lock(mutex_);
    windows_[label].visible = visible;
  }
  void set_visible(const std::string& label, bool visible) {
    std::lock_guard lock(mutex_);
    windows_[label].visible = visible;
  }
  // Returns a copy taken under the lock, so the caller can compare it while other threads keep
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  bool window_exists(std::string_view label) override { return record("exists", label) != nullptr; }
  bool show(std::string_view label) override { return set(label, "show", true); }
  bool hide(std::string_view label) override { return set(label, "hide", false); }
  bool set_focus(std::string_view label) override { return record("set_focus", label) != nullptr; }
  bool unminimize(std::string_view label) override { return record("unminimize", label) != nullptr; }
  // The lookup and the read of visible happen under one lock, so a concurrent set cannot come
  // between them.
  std::optional<bool> is_visible(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto* w = locked_record("is_visible", label);
    return w ? std::optional<bool>(w->visible) : std::nullopt;
  }
  std::optional<bool> is_focused(std::string_view label) override {
    // Focus is not tracked: a known window always reports false.
    return record("is_focused", label) ? std::optional<bool>(false) : std::nullopt;
  }
  std::optional<PhysicalPosition> outer_position(std::string_view) override { return std::nullopt; }
  std::optional<PhysicalSize> outer_size(std::string_view) override { return std::nullopt; }
  std::optional<double> scale_factor(std::string_view) override { return std::nullopt; }
  std::optional<MonitorInfo> current_monitor(std::string_view) override { return std::nullopt; }
  bool set_position(std::string_view, PhysicalPosition) override { return false; }
  bool set_ignore_cursor_events(std::string_view, bool) override { return false; }
  bool set_always_on_top(std::string_view, bool) override { return false; }
  bool eval(std::string_view, std::string) override { return false; }
  // The call is recorded, but the window stays in windows_, so later requests on the same label
  // still find it.
  void close(std::string_view label) override { record("close", label); }

 private:
  // The caller must already hold mutex_. Unknown labels are recorded too, and they yield nullptr.
  Window* locked_record(const char* what, std::string_view label) {
    calls_.push_back(std::string(what) + " " + std::string(label));
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }
  Window* record(const char* what, std::string_view label) {
    std::lock_guard lock(mutex_);
    return locked_record(what, label);
  }
  // Changes visible only for a known window, and returns whether the label was known.
  bool set(std::string_view label, const char* what, bool visible) {
    std::lock_guard lock(mutex_);
    auto* w = locked_record(what, label);
    if (w) w->visible = visible;
    return w != nullptr;
  }

  std::mutex mutex_;
  std::map<std::string, Window> windows_;  // guarded by mutex_
  std::vector<std::string> calls_;         // guarded by mutex_
};

}  // namespace kelvo::test
