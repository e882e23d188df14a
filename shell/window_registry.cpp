/*
 * Keeps shared windows in a map keyed by label, all under one mutex.
 */
#include "shell/window_registry.hpp"

namespace kelvo {

bool WindowRegistry::add(std::shared_ptr<ShellWindow> window) {
  std::lock_guard lock(mutex_);
  // The label is copied before the window is moved into the map, and emplace keeps any existing
  // entry.
  const std::string label = window->label;
  return windows_.emplace(label, std::move(window)).second;
}

std::shared_ptr<ShellWindow> WindowRegistry::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

WindowRegistry& window_registry() {
  static auto* registry = new WindowRegistry;
  return *registry;
}

}  // namespace kelvo
