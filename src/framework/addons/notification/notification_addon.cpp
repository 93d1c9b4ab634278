// The `notification` add-on: desktop notifications through libnotify (the freedesktop
// notification service). A desktop asks no permission, so the permission queries answer
// "granted"; the commands of mobile platforms (channels, pending and active lists, actions,
// listeners) answer that this platform has none.
#include <libnotify/notify.h>

#include <fmt/format.h>

#include "framework/addons/addon.h"

namespace tovra::addons {
namespace {

Result<void> show(const std::string& app_name, const Json& options) {
  if (!options.is_object() || !options.contains("title") || !options["title"].is_string())
    return fail("a notification needs a title");
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return fail("could not reach the notification service");
  std::string title = options["title"].get<std::string>();
  std::string body = options.value("body", "");
  std::string icon = options.value("icon", "");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                                  icon.empty() ? nullptr : icon.c_str());
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  g_object_unref(n);
  if (!ok) return fail(fmt::format("could not show the notification: {}", text));
  return {};
}

}  // namespace

void register_notification(App& app, std::string app_name) {
  auto unavailable = [](std::string command) {
    return answering([command](const Invocation&) -> Result<OrderedJson> {
      return fail(fmt::format("notification {} is not available on this platform", command));
    });
  };
  auto notify = answering_async([app_name](const Invocation& inv) -> Result<OrderedJson> {
    auto options = inv.arg<Json>("options");
    if (!options) return fail(options.error());
    if (auto done = show(app_name, *options); !done) return fail(done.error());
    return OrderedJson(nullptr);
  });
  auto granted = answering([](const Invocation&) -> Result<OrderedJson> { return OrderedJson("granted"); });
  std::map<std::string, AddonCommand, std::less<>> commands{
      {"notify", notify},
      {"show", notify},
      {"is_permission_granted", answering([](const Invocation&) -> Result<OrderedJson> { return OrderedJson(true); })},
      {"request_permission", granted},
      {"permission_state", granted},
      {"check_permissions", granted},
  };
  for (std::string command : {"batch", "cancel", "create_channel", "delete_channel", "get_active", "get_pending",
                              "list_channels", "register_action_types", "register_listener", "remove_active"})
    commands.emplace(command, unavailable(command));
  register_commands(app, "notification", std::move(commands));
}

}  // namespace tovra::addons
