#include "main/gui/setup_step.h"

#include <fstream>
#include <system_error>

#include "alerts/polling.h"
#include "framework/log.h"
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

void start_disk_setup(const std::shared_ptr<App>& app, std::shared_ptr<addons::StartAtLogin> autostart) {
  auto disk_work = [weak = std::weak_ptr<App>(app), autostart](const CancelToken&) {
    auto a = weak.lock();
    if (!a) return;
    setup_data_directory(*a);
    setup_user_database(*a);
    // Alert polling begins five seconds later; set-up does not wait for it.
    alerts::start_alert_polling_later(a, kAlertStartDelay);
    start_at_login_once(*autostart, a->data_dir());
  };
  // On the in-order lane: a synchronous command sent once the windows exist waits behind it and
  // finds the user database open, as if set-up had run on the window's thread.
  if (auto started = app->runtime().start(Lane::InOrder, disk_work); !started) {
    log::error(kLogTarget, "The set-up step's disk work could not be started on its lane ({}); it runs here",
               started.error());
    CancelToken here;
    disk_work(here);
  }
}

Result<void> run_setup(const std::shared_ptr<App>& app, gtk::SetupContext& context,
                       std::shared_ptr<addons::StartAtLogin> autostart) {
  start_disk_setup(app, std::move(autostart));

  // Only building the menu is fatal; without a tray icon it is dropped, and a tray icon that
  // refuses a setting still gets the others.
  auto menu = context.make_tray_menu(
      {{std::string(kMenuShow), "Open Tovra Maps"}, {std::string(kMenuQuit), "Quit Tovra Maps"}});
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

  return {};
}

}  // namespace tovra::main::gui
