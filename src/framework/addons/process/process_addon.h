#pragma once
// The `process` add-on: `exit` ends the application with the given code; `restart` starts the
// program again with its own arguments and then ends this instance.
#include <functional>

#include "framework/addons/addon.h"

namespace tovra::addons::process {

using Relauncher = std::function<Result<void>()>;
// Starts /proc/self/exe with this process's arguments, detached.
Result<void> relaunch_self();

void register_process(App& app, Relauncher relaunch = relaunch_self);

}  // namespace tovra::addons::process
