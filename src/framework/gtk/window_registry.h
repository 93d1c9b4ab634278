#pragma once
// The application's windows by label: one registry for the whole framework. The shell's windows
// enter it when they are made and leave it when the toolkit destroys them; the window, menu and
// dialog add-ons find them here (never by walking the toolkit's own list of windows).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/guarded.h"

namespace tovra::gtk {

struct AppWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

class WindowRegistry {
 public:
  static WindowRegistry& instance();

  void add(AppWindow window);
  // Forgets `label` when it is still `window`.
  void remove(std::string_view label, const GtkWindow* window);

  // The pointers are the toolkit's: use them on the window's thread only.
  std::optional<AppWindow> find(std::string_view label) const;
  bool contains(std::string_view label) const;
  // Every window, in label order.
  std::vector<AppWindow> all() const;

 private:
  Guarded<std::map<std::string, AppWindow, std::less<>>> windows_;
};

// Shorthand: the window labelled `label`, or null.
GtkWindow* find_window(std::string_view label);

}  // namespace tovra::gtk
