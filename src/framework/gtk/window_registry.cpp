/*
 * Keeps a locked map from label to window; lookups return copies, so the lock is already released
 * when a caller uses the pointers.
 */
#include "framework/gtk/window_registry.h"

namespace tovra::gtk {

WindowRegistry& WindowRegistry::instance() {
  static WindowRegistry* registry = new WindowRegistry;  // outlives every thread that may ask
  return *registry;
}

void WindowRegistry::add(AppWindow window) {
  // The key is copied before the assignment moves the window; an existing entry under that label
  // is replaced.
  windows_.with([&](auto& all) { all[window.label] = std::move(window); });
}

void WindowRegistry::remove(std::string_view label, const GtkWindow* window) {
  windows_.with([&](auto& all) {
    // If "main" was re-added as window B, a late remove("main", A) leaves B registered.
    if (auto it = all.find(label); it != all.end() && it->second.window == window) all.erase(it);
  });
}

std::optional<AppWindow> WindowRegistry::find(std::string_view label) const {
  return windows_.read([&](const auto& all) -> std::optional<AppWindow> {
    auto it = all.find(label);
    if (it == all.end()) return std::nullopt;
    return it->second;
  });
}

bool WindowRegistry::contains(std::string_view label) const {
  return windows_.read([&](const auto& all) { return all.find(label) != all.end(); });
}

std::vector<AppWindow> WindowRegistry::all() const {
  return windows_.read([](const auto& all) {
    std::vector<AppWindow> out;
    for (const auto& [label, window] : all) out.push_back(window);
    return out;
  });
}

GtkWindow* find_window(std::string_view label) {
  auto found = WindowRegistry::instance().find(label);
  // No reference is taken, so the pointer lasts only as long as the toolkit's window.
  return found ? found->window : nullptr;
}

}  // namespace tovra::gtk
