#include "framework/addons/shell/shell_addon.h"

#include <gio/gio.h>

#include <cctype>

#include <fmt/format.h>

#include "framework/addons/http/allow_list.h"

namespace tovra::addons::shell {

Result<std::string> openable_address(std::string_view address) {
  auto refuse = [&](std::string_view why) { return fail(fmt::format("refusing to open {}: {}", address, why)); };
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f || c == ' ') return refuse("the address holds spaces or control characters");
  auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse("only web, mail and telephone addresses are opened");
  std::string scheme(address.substr(0, colon));
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") {
    auto parsed = http::parse_url(address);
    if (!parsed || parsed->host.empty() || !address.substr(colon).starts_with("://")) return refuse("not a valid web address");
    return parsed->normalized;
  }
  if (scheme == "mailto" || scheme == "tel") {
    auto rest = address.substr(colon + 1);
    if (rest.empty() || rest.starts_with('/')) return refuse("not a valid mail or telephone address");
    return scheme + ":" + std::string(rest);
  }
  return refuse("only web, mail and telephone addresses are opened");
}

Result<void> launch_default(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("could not open {}: {}", address, text));
  }
  return {};
}

void register_shell(App& app, Launcher launcher) {
  register_commands(app, "shell",
                    {{"open", answering_async([launcher](const Invocation& inv) -> Result<OrderedJson> {
                        auto path = inv.arg<std::string>("path");
                        if (!path) return fail(path.error());
                        auto with = inv.opt_arg<std::string>("with");
                        if (!with) return fail(with.error());
                        if (*with) return fail("opening with a chosen program is not allowed");
                        auto address = openable_address(*path);
                        if (!address) return fail(address.error());
                        if (auto done = launcher(*address); !done) return fail(done.error());
                        return OrderedJson(nullptr);
                      })}});
}

}  // namespace tovra::addons::shell
