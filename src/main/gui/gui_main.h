#pragma once
// The desktop program: assembles the application, builds the configuration on its own thread and
// runs the windows, the tray and the event loop until the application exits.
#include <functional>
#include <string_view>

#include "main/app_config.h"
#include "main/assets.h"
#include "main/localfile.h"

namespace tovra::main::gui {

// Where the program's configuration, interface files and local files come from. The program
// passes the built-in ones; a test binary may pass its own.
struct Sources {
  std::function<AppContext()> build_context;
  std::function<Result<assets::Served>(std::string_view path)> serve_asset;
  std::function<localfile::Answer(const localfile::Request&)> serve_local_file;
};

// The whole start-up; answers the exit status.
int run(const Sources& sources);

}  // namespace tovra::main::gui
