// The `notification` add-on: desktop notifications through the program's one notifier (the
// state the desktop program registers), which shows title and body as plain text. A desktop asks
// no permission, so the permission queries answer "granted"; the commands of mobile platforms
// (channels, pending and active lists, actions, listeners) answer that this platform has none.
#include <fmt/format.h>

#include "framework/addons/addon.h"
#include "framework/notifier.h"

namespace tovra::addons {
namespace {

Result<void> show(App& app, const Json& options) {
  if (!options.is_object() || !options.contains("title") || !options["title"].is_string())
    return fail("a notification needs a title");
  if (options.contains("body") && !options["body"].is_null() && !options["body"].is_string())
    return fail("a notification's body is a text");
  auto notifier = app.states().get<Notifier>();
  if (!notifier) return fail("desktop notifications are not available");
  std::string body = options.contains("body") && options["body"].is_string() ? options["body"].get<std::string>() : "";
  return notifier->show(options["title"].get<std::string>(), body);
}

}  // namespace

void register_notification(App& app) {
  auto unavailable = [](std::string command) {
    return answering([command](const Invocation&) -> Result<OrderedJson> {
      return fail(fmt::format("notification {} is not available on this platform", command));
    });
  };
  // The notifier hands the notification to its own task and returns at once.
  auto notify = answering([](const Invocation& inv) -> Result<OrderedJson> {
    auto options = inv.arg<Json>("options");
    if (!options) return fail(options.error());
    if (auto done = show(inv.app(), *options); !done) return fail(done.error());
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
