// Registers the add-ons that need no display.
#include "framework/addons/addon.h"
#include "framework/addons/http/http_addon.h"
#include "framework/addons/process/process_addon.h"
#include "framework/addons/shell/shell_addon.h"
#include "framework/addons/store/store_addon.h"
#include "framework/addons/updater/updater_addon.h"

namespace tovra::addons {

// These functions are declared by hand, so a definition whose parameter types drift from these
// lines is noticed by the linker, not by the compiler.
void register_resources(App& app);
void register_event(App& app);
void register_app(App& app, const AddonSettings& settings);
void register_path(App& app, std::string identifier);
void register_os(App& app);
void register_fs(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier);

void register_image(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier);
void register_notification(App& app);

// One grant set from the settings goes to the file and http add-ons here and to the image add-on
// below, shared by pointer. The place of register_resources is not critical to the store add-on,
// since both ask for the resource table and the first to ask creates it.
void register_headless_addons(App& app, const AddonSettings& settings) {
  register_resources(app);
  register_event(app);
  register_app(app, settings);
  register_path(app, settings.identifier);
  register_fs(app, settings.grants, settings.identifier);
  http::register_http(app, settings.grants, http::Transport{settings.test_http_connect_to, settings.test_http_ca_file});
  register_os(app);
  store::register_store(app);
}

}  // namespace tovra::addons

namespace tovra::addons {

void register_desktop_addons(App& app, const AddonSettings& settings) {
  shell::register_shell(app);
  register_notification(app);
  updater::register_updater(app, settings, updater::default_updater_options());
  // No relauncher is passed, so `restart` uses the default, relaunch_self.
  process::register_process(app);
  register_image(app, settings.grants, settings.identifier);
}

}  // namespace tovra::addons
