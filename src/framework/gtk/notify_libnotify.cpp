// libnotify behind the Notifier interface. All libnotify calls happen on one thread of the
// notifier's own: a slow or missing notification service blocks neither the alert loop nor the
// windows.
#include <libnotify/notify.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "framework/gtk/notifier_libnotify.h"
#include "framework/log.h"

namespace tovra::gtk {
namespace {

// Servers that announce "body-markup" read the body as markup; ours is server text, so it is
// escaped for them and left alone for the others (which show it as it is).
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* it = caps; it; it = it->next)
    if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

void show_now(const std::string& app_name, const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    log::warn(log::kAppTarget, "Desktop notifications are not available");
    return;
  }
  std::string text = body;
  if (server_reads_body_markup()) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    text = escaped;
    g_free(escaped);
  }
  NotifyNotification* notification = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    log::warn(log::kAppTarget, "Failed to show a notification: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_object_unref(notification);
}

class LibnotifyNotifier : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {
    thread_ = std::thread([this] { run(); });
  }

  ~LibnotifyNotifier() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 protected:
  Result<void> deliver(std::string_view title, std::string_view body) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return fail(std::string("the notifier has stopped"));
      queue_.emplace_back(std::string(title), std::string(body));
    }
    wake_.notify_one();
    return {};
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      auto [title, body] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      show_now(app_name_, title, body);
      lock.lock();
    }
    if (notify_is_initted()) notify_uninit();
  }

  std::string app_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Notifier> libnotify_notifier(std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace tovra::gtk
