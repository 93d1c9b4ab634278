#pragma once
// Who may invoke what. The program's commands and the registered add-ons answer only the
// application's own pages (and the native side itself). Pages read through `localfile` are
// downloaded data, not our code, so they get no command access at all.
#include "framework/app.h"

namespace tovra::main::gui {

// Refusal: "Command {} not allowed by ACL"; an add-on module that is not registered:
// "plugin {} not found".
Result<void> check_invocation(const Invocation& invocation);

}  // namespace tovra::main::gui
