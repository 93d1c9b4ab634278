// Looks at the top-level windows of one process on the X display from outside, as a window
// manager would, and sends them close requests (WM_DELETE_WINDOW).
//   x11-probe list PID     one JSON line per window of the process
//   x11-probe close ID     asks the window to close
//   x11-probe colours ID   how many different colours a grid of the window's pixels shows
//                          (1 until something has been painted)
//   x11-probe popups PID   one JSON line per shown pop-up window of the process (menus among
//                          them: "type" tells)
//   x11-probe embedded PID one JSON line per shown window of the process that sits inside another
//                          program's window (a tray icon docked in a system tray)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long cardinal_property(Display* display, Window window, const char* name, long fallback) {
  Atom atom = XInternAtom(display, name, True);
  if (atom == None) return fallback;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long value = fallback;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32)
    value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return value;
}

// Motif hints: decorations are off when the decorations flag is set and the value is 0.
bool decorated(Display* display, Window window) {
  Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", True);
  if (atom == None) return true;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool result = true;
  if (XGetWindowProperty(display, window, atom, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data && count >= 3 && format == 32) {
    auto* hints = reinterpret_cast<unsigned long*>(data);
    if ((hints[0] & 2) && hints[2] == 0) result = false;
  }
  if (data) XFree(data);
  return result;
}

std::string title(Display* display, Window window) {
  XTextProperty property;
  std::string text;
  if (XGetWMName(display, window, &property) && property.value) {
    text.assign(reinterpret_cast<char*>(property.value), property.nitems);
    XFree(property.value);
  }
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The window's type as it tells the window manager ("_NET_WM_WINDOW_TYPE_POPUP_MENU", ...).
std::string window_type(Display* display, Window window) {
  Atom atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", True);
  if (atom == None) return "";
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32) {
    if (char* text = XGetAtomName(display, static_cast<Atom>(*reinterpret_cast<unsigned long*>(data)))) {
      name = text;
      XFree(text);
    }
  }
  if (data) XFree(data);
  return name;
}

void print_window(Display* display, Window root, Window w, const XWindowAttributes& attributes) {
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
  std::printf(
      "{\"id\": %lu, \"title\": \"%s\", \"viewable\": %s, \"width\": %d, \"height\": %d, \"x\": %d, \"y\": %d, "
      "\"decorated\": %s, \"type\": \"%s\"}\n",
      w, title(display, w).c_str(), attributes.map_state == IsViewable ? "true" : "false", attributes.width,
      attributes.height, x, y, decorated(display, w) ? "true" : "false", window_type(display, w).c_str());
}

// The shown windows of `pid` below `parent`, at any depth under a window of another program.
void embedded_windows(Display* display, Window root, Window parent, long pid, bool inside_other) {
  Window r, p, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &r, &p, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    Window w = children[i];
    long owner = cardinal_property(display, w, "_NET_WM_PID", -1);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, w, &attributes)) continue;
    if (owner == pid && inside_other && attributes.map_state == IsViewable) print_window(display, root, w, attributes);
    bool other = inside_other || (owner != -1 && owner != pid);
    embedded_windows(display, root, w, pid, other);
  }
  if (children) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x11-probe list PID | popups PID | embedded PID | close WINDOW | colours WINDOW\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  // Windows come and go while we look; a vanished window is skipped, not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = DefaultRootWindow(display);
  if (std::strcmp(argv[1], "list") == 0 || std::strcmp(argv[1], "popups") == 0) {
    // Top-level windows: the ordinary ones, or the shown pop-ups (override-redirect).
    bool popups = std::strcmp(argv[1], "popups") == 0;
    long pid = std::strtol(argv[2], nullptr, 10);
    Window parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, root, &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      Window w = children[i];
      if (cardinal_property(display, w, "_NET_WM_PID", -1) != pid) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, w, &attributes)) continue;
      if (bool(attributes.override_redirect) != popups) continue;
      if (popups && attributes.map_state != IsViewable) continue;
      print_window(display, root, w, attributes);
    }
    if (children) XFree(children);
  } else if (std::strcmp(argv[1], "embedded") == 0) {
    embedded_windows(display, root, root, std::strtol(argv[2], nullptr, 10), false);
  } else if (std::strcmp(argv[1], "colours") == 0) {
    Window w = std::strtoul(argv[2], nullptr, 10);
    XWindowAttributes attributes;
    int colours = 0;
    if (XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable) {
      XImage* image = XGetImage(display, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
      if (image) {
        std::vector<unsigned long> seen;
        for (int y = 0; y < attributes.height; y += 8)
          for (int x = 0; x < attributes.width; x += 8) {
            unsigned long pixel = XGetPixel(image, x, y);
            if (std::find(seen.begin(), seen.end(), pixel) == seen.end()) seen.push_back(pixel);
          }
        colours = static_cast<int>(seen.size());
        XDestroyImage(image);
      }
    }
    std::printf("%d\n", colours);
  } else if (std::strcmp(argv[1], "close") == 0) {
    Window w = std::strtoul(argv[2], nullptr, 10);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, w, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return 0;
}
