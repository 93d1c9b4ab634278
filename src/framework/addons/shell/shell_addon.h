#pragma once
// The `shell` add-on: `open` hands a web, mail or telephone address to the desktop's default
// program for it (GIO). Local paths, file addresses and programs are refused, so a page cannot
// start anything on the machine.
#include <functional>

#include "framework/addons/addon.h"

namespace tovra::addons::shell {

// The address as it will be opened, or "refusing to open {}: ...".
Result<std::string> openable_address(std::string_view address);

using Launcher = std::function<Result<void>(const std::string& address)>;
// The desktop's default handler for the address's scheme.
Result<void> launch_default(const std::string& address);

void register_shell(App& app, Launcher launcher = launch_default);

}  // namespace tovra::addons::shell
