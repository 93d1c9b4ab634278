#pragma once
// Shared between the GTK files of the framework; toolkit types stay inside src/framework/gtk/.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/gtk/main_lane.h"
#include "framework/gtk/webview_app.h"

namespace tovra::gtk::detail {

// A capture-less lambda as a signal handler.
template <class F>
GCallback callback(F fn) {
  return reinterpret_cast<GCallback>(+fn);
}

// Registers a URL scheme whose requests are answered by `handler` in tasks of `app`'s run time.
void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     std::weak_ptr<App> app);

std::unique_ptr<Tray> make_tray(const std::string& id, const Pixels& icon, const std::string& title);
Result<std::shared_ptr<TrayMenu>> make_tray_menu(const std::vector<MenuItem>& items);
// Whether an old-style (XEmbed) system tray runs on the default display.
bool xembed_tray_present();

GdkPixbuf* pixbuf_from(const Pixels& pixels);

}  // namespace tovra::gtk::detail
