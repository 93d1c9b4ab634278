// libnotify behind the Notifier interface. All libnotify calls happen on the notifier's one task,
// a service loop of the run time: a slow or missing notification service blocks neither the alert
// loop nor the windows, and quit stops and joins it.
#include <atomic>
#include <string>
#include <utility>

#include "framework/gtk/desktop_libraries.h"
#include "framework/gtk/notifier_libnotify.h"
#include "framework/log.h"

namespace tovra::gtk {
namespace {

// Servers that announce "body-markup" read the body as markup; ours is server text, so it is
// escaped for them and left alone for the others (which show it as it is).
bool server_reads_body_markup(const LibnotifyLibrary& lib) {
  GList* caps = lib.notify_get_server_caps();
  bool markup = false;
  for (GList* it = caps; it; it = it->next)
    if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

// Whether libnotify was opened, so that stopping never opens it only to find nothing to undo.
std::atomic<bool> library_opened{false};

void show_now(const std::string& app_name, const std::string& title, const std::string& body) {
  const auto& opened = libnotify_library();
  if (!opened) {
    log::warn(log::kAppTarget, "Desktop notifications are not available: {}", opened.error());
    return;
  }
  const LibnotifyLibrary& lib = *opened;
  library_opened = true;
  if (!lib.notify_is_initted() && !lib.notify_init(app_name.c_str())) {
    log::warn(log::kAppTarget, "Desktop notifications are not available");
    return;
  }
  std::string text = body;
  if (server_reads_body_markup(lib)) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    text = escaped;
    g_free(escaped);
  }
  NotifyNotification* notification = lib.notify_notification_new(title.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  if (!lib.notify_notification_show(notification, &error)) {
    log::warn(log::kAppTarget, "Failed to show a notification: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_object_unref(notification);
}

class LibnotifyNotifier : public Notifier {
 public:
  LibnotifyNotifier(Runtime& runtime, std::string app_name) : app_name_(std::move(app_name)) {
    auto started = SerialQueue::start(runtime, [] {
      if (!library_opened) return;
      const LibnotifyLibrary& lib = *libnotify_library();
      if (lib.notify_is_initted()) lib.notify_uninit();
    });
    if (started)
      queue_ = std::move(*started);
    else
      log::warn(log::kAppTarget, "Desktop notifications are not available: {}", started.error());
  }

 protected:
  Result<void> deliver(std::string_view title, std::string_view body) override {
    if (!queue_) return fail(std::string("the notifier has stopped"));
    auto posted = queue_->post(
        [name = app_name_, title = std::string(title), body = std::string(body)] { show_now(name, title, body); });
    if (!posted) return fail(std::string("the notifier has stopped"));
    return {};
  }

 private:
  std::string app_name_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

std::shared_ptr<Notifier> libnotify_notifier(Runtime& runtime, std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(runtime, std::move(app_name));
}

}  // namespace tovra::gtk
