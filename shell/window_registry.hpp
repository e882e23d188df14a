// The shell's windows by label. Windows are registered once on the main thread and never
// destroyed or removed, so a lookup from any thread stays valid for the whole run; the GTK
// objects inside an entry are touched on the main thread only (through `dispatch`).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kelvo {

struct ShellWindow {
  std::string label;              // immutable
  GtkWindow* window = nullptr;    // main thread only
  WebKitWebView* view = nullptr;  // main thread only
};

class WindowRegistry {
 public:
  // False (and nothing changed) when the label is taken.
  bool add(std::shared_ptr<ShellWindow> window);
  std::shared_ptr<ShellWindow> find(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;  // guarded by mutex_
};

// The process's registry; never freed.
WindowRegistry& window_registry();

}  // namespace kelvo
