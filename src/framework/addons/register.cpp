// Registers the add-ons that need no display.
#include "framework/addons/addon.h"
#include "framework/addons/http/http_addon.h"
#include "framework/addons/process/process_addon.h"
#include "framework/addons/shell/shell_addon.h"
#include "framework/addons/store/store_addon.h"
#include "framework/addons/updater/updater_addon.h"

namespace tovra::addons {

void register_resources(App& app);
void register_event(App& app);
void register_app(App& app, const AddonSettings& settings);
void register_path(App& app, std::string identifier);
void register_os(App& app);
void register_fs(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier);

void register_image(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier);
void register_notification(App& app, std::string app_name);
void register_unsupported(App& app, std::string module, std::vector<std::string> commands);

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
  register_notification(app, settings.product_name);
  updater::register_updater(app, settings, updater::default_updater_options());
  process::register_process(app);
  register_image(app, settings.grants, settings.identifier);
  // Granted, but pages get no handle on the program's menus and tray icon in this build.
  register_unsupported(app, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                                     "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                     "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                     "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                     "set_text", "text"});
  register_unsupported(app, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                     "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
}

}  // namespace tovra::addons
