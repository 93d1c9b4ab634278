#include "main/gui/setup_step.h"

#include <fstream>
#include <system_error>

#include "alerts/polling.h"
#include "main/gui/shell_handlers.h"
#include "main/startup.h"

namespace tovra::main::gui {

namespace fs = std::filesystem;

void start_at_login_once(addons::StartAtLogin& autostart, const Result<fs::path>& data_dir) {
  auto enabled = autostart.is_enabled();
  if (enabled && *enabled) return;
  if (!data_dir) return;
  fs::path marker = *data_dir / kAutostartMarker;
  std::error_code ec;
  auto status = fs::symlink_status(marker, ec);
  if (!ec && fs::exists(status)) return;
  (void)autostart.enable();
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
}

Result<void> run_setup(const std::shared_ptr<App>& app, gtk::SetupContext& context, addons::StartAtLogin& autostart) {
  setup_data_directory(*app);
  setup_user_database(*app);
  // Alert polling begins five seconds later, on a thread of its own; set-up does not wait for it.
  alerts::start_alert_polling_later(app, kAlertStartDelay);

  // Only building the menu is fatal; without a tray icon it is dropped, and a tray icon that
  // refuses a setting still gets the others.
  auto menu = context.make_tray_menu({{std::string(kMenuShow), "Open Tovra Maps"},
                                      {std::string(kMenuQuit), "Quit Tovra Maps"}});
  if (!menu) return fail(menu.error());
  if (auto* tray = context.tray("main")) {
    (void)tray->set_tooltip("Tovra Maps");
    (void)tray->set_menu(std::move(*menu));
    (void)tray->set_show_menu_on_left_click(false);
    std::weak_ptr<App> weak = app;
    tray->on_menu_event([weak](const MenuEvent& event) {
      if (auto a = weak.lock()) on_menu_event(*a, event);
    });
    tray->on_tray_event([weak](const TrayIconEvent& event) {
      auto a = weak.lock();
      if (!a) return;
      if (auto windows = a->windows()) on_tray_icon_event(*windows, event);
    });
  }

  start_at_login_once(autostart, app->data_dir());
  return {};
}

}  // namespace tovra::main::gui
