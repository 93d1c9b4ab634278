#pragma once
// Who may invoke what: the built-in grants (framework/acl.h). Add-on commands need a grant for
// the invoking window; the program's own commands answer only the application's own pages.
// Pages read through `localfile` are downloaded data, not our code, so they get no command
// access at all.
#include "framework/app.h"

namespace tovra::main::gui {

// Refusal: "Command {} not allowed by ACL"; a granted add-on module that is not registered:
// "plugin {} not found".
Result<void> check_invocation(const Invocation& invocation);

}  // namespace tovra::main::gui
