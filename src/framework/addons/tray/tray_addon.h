#pragma once
// The `tray` module on GTK: tray icons that pages create and change by resource number, each
// with a menu built by the `menu` module. The program's own icon is reachable as "main"; pages
// may change its picture, title and tooltip, but not remove it, hide it or replace its menu: it
// is the user's way back to the main window.
#include "framework/addons/image/image.h"

namespace tovra::gtk {
class Tray;
class NativeTray;
}  // namespace tovra::gtk

namespace tovra::addons::tray {

void register_tray(App& app, ImageScope images);

// Called by the set-up step with the program's own tray icon.
void adopt_main_tray(App& app, gtk::Tray* tray);

// The icon behind a page's tray resource number, or null (for inspection on the main thread).
gtk::NativeTray* native_tray(App& app, ResourceId rid);

}  // namespace tovra::addons::tray
