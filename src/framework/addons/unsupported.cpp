// The window, web-view, menu and tray modules: granted to the pages, but this build gives pages
// no handle on its windows, menus or tray icon, so each command answers that plainly.
#include <fmt/format.h>

#include "framework/addons/addon.h"

namespace tovra::addons {

void register_unsupported(App& app, std::string module, std::vector<std::string> commands) {
  std::map<std::string, AddonCommand, std::less<>> table;
  for (auto& command : commands) {
    std::string text = fmt::format("{}|{} is not supported by this build", module, command);
    table.emplace(std::move(command), answering([text](const Invocation&) -> Result<OrderedJson> { return fail(text); }));
  }
  register_commands(app, std::move(module), std::move(table));
}

}  // namespace tovra::addons
