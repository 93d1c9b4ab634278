#pragma once
// The `window` and `webview` modules on GTK: the queries that pages are granted about the
// application's windows (found by label; a call names its own window unless it gives `label`),
// and the maximise toggle. Commands that only mobile platforms have answer so.
#include "framework/addons/addon.h"

namespace tovra::addons::window {

void register_window_queries(App& app);

}  // namespace tovra::addons::window
