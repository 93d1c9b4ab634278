#pragma once
// What the desktop tells the application about its windows, the tray icon and menus, in plain
// types: handlers written over these run and are tested without a display.
#include <string>

namespace tovra {

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Resized, Moved, Other };
  std::string label;
  Kind kind = Kind::Other;
  // Set by a handler of a close request to keep the window (the toolkit then does not destroy it).
  bool prevent_close = false;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Pressed, Released };
  std::string id;
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Released;
};

struct MenuEvent {
  std::string id;  // identifier of the chosen item
};

}  // namespace tovra
