// The desktop program `tovra-maps`. It reads no command-line arguments ("--minimized", which the
// start-at-login entry passes, changes nothing).
#include "main/gui/gui_main.h"

int main() {
  using namespace tovra::main;
  return gui::run(gui::Sources{
      [] { return build_context(); },
      [](std::string_view path) { return assets::serve(path); },
      [](const localfile::Request& request) { return localfile::handle(request); },
  });
}
