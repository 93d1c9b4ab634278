// The desktop program `tovra-maps`. It reads no command-line arguments ("--minimized", which the
// start-at-login entry passes, changes nothing).
#include "main/gui/gui_main.h"

int main() {
  return tovra::main::gui::run(tovra::main::gui::Sources{
      tovra::main::build_context, tovra::main::assets::serve, tovra::main::localfile::handle});
}
