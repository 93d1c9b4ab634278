#pragma once
// WebDriver's session (test builds, and only on the test's request): the driver may control the
// views, is handed the main window's view first and then the others, and ends the application
// when it closes.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace tovra::gtk {

// `before_views` runs before the first view is handed over (the rest of the start may make
// windows); `quit` when the session closes.
void allow_automation(WebKitWebContext* context, std::string product_name, std::function<void()> before_views,
                      std::function<void()> quit);

}  // namespace tovra::gtk
