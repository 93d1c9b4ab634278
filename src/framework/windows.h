#pragma once
// What commands and handlers may ask of the windows. The GTK layer implements it; a headless
// application has no windows at all.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace tovra {

// An icon's pixels: row by row, 4 bytes a pixel (red, green, blue, alpha); static data.
struct IconPixels {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A window of the application as it is created: one type for the built-in configuration and the
// toolkit layer that makes it.
struct WindowSettings {
  std::string label;
  std::string page;  // the page it loads: a path under the application's own origin ("index.html")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> set_focus(std::string_view label) = 0;
  // A close request: it goes through the window-event handler like a user's close.
  virtual Result<void> close(std::string_view label) = 0;
};

}  // namespace tovra
