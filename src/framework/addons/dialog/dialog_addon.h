#pragma once
// The `dialog` add-on on GTK: message dialogs and the file chooser for opening and saving. Each
// path the user picks is added, exactly, to the file-system scope for the rest of the run.
#include "framework/addons/addon.h"

namespace tovra::addons::dialog {

void register_dialog(App& app);

}  // namespace tovra::addons::dialog
