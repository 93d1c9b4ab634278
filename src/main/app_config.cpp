/*
 * Turns the embedded JSON configuration, icons, scripts and permissions into one AppContext.
 * build_context() parses the JSON and passes it to build(), which fills the context step by step
 * and calls broken() on the first fault, so a partly filled context is never returned. The page
 * server at the end takes its policy text from a context built the same way.
 */
#include "main/app_config.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "framework/base64.h"
#include "main/assets.h"
#include "main/assets/embedded.h"

#ifndef TOVRA_SERVICE_ORIGIN
#error "TOVRA_SERVICE_ORIGIN must name the maker's service origin"
#endif

namespace tovra::main {
namespace {

// The configuration is built into the program, so a fault in it is a build fault: start-up must
// not go on with half a configuration. The context thread reports it and ends the process.
[[noreturn]] void broken(std::string_view what) {
  // The prefix and reason travel in the exception text. As the function never returns, callers
  // need no code for the failed case.
  throw std::logic_error(fmt::format("built-in configuration is broken: {}", what));
}

// "MAJOR.MINOR.PATCH" with plain decimal numbers.
bool is_semantic_version(std::string_view text) {
  // For "1.2.1" the passes read 1, 2 and 1, each cutting its digits off the front and the first
  // two also a dot.
  for (int part = 0; part < 3; ++part) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars into an unsigned value accepts no sign or leading space, and a number too large
    // for it sets ec.
    if (ec != std::errc() || end == text.data()) return false;
    // Refuses "01" but allows a single "0".
    if (end - text.data() > 1 && text.front() == '0') return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (part < 2) {
      if (!text.starts_with('.')) return false;
      text.remove_prefix(1);
    }
  }
  // Text left over, as in "1.2.1-beta", makes the version invalid.
  return text.empty();
}

// Replaces each "{name}" with the host setting of that name.
std::string with_hosts(std::string source, const Json& hosts) {
  for (auto it = hosts.begin(); it != hosts.end(); ++it) {
    std::string placeholder = "{" + it.key() + "}";
    for (size_t at = source.find(placeholder); at != std::string::npos; at = source.find(placeholder, at))
      source.replace(at, placeholder.size(), it.value().get<std::string>());
  }
  // All known names have been replaced by now, so a brace still present means a misspelt or
  // undefined host, which must not reach the policy.
  if (source.find('{') != std::string::npos) broken("unknown host in policy source " + source);
  return source;
}

// "name source source; name source;": every directive ends with a semicolon.
std::string policy_text(const Json& directives, const Json& hosts) {
  std::string text;
  // The list ["img-src", "'self'", "data:"] becomes "img-src 'self' data:;". Host names are filled
  // in for the sources only, not for the directive name.
  for (const auto& directive : directives) {
    if (!directive.is_array() || directive.empty()) broken("a policy directive must be a non-empty list");
    if (!text.empty()) text += ' ';
    text += directive[0].get<std::string>();
    for (size_t i = 1; i < directive.size(); ++i) text += ' ' + with_hosts(directive[i].get<std::string>(), hosts);
    text += ';';
  }
  return text;
}

// Fields read with at() are required: a missing one throws a Json exception, which build_context()
// reports as a broken configuration. The others fall back to a default, and a missing minimum size
// leaves the WindowSettings default in place.
WindowSettings window_settings(const Json& w) {
  WindowSettings d;
  d.label = w.at("label").get<std::string>();
  d.page = w.at("page").get<std::string>();
  d.title = w.at("title").get<std::string>();
  d.width = w.at("width").get<double>();
  d.height = w.at("height").get<double>();
  if (w.contains("minWidth")) d.min_width = w["minWidth"].get<double>();
  if (w.contains("minHeight")) d.min_height = w["minHeight"].get<double>();
  d.center = w.value("center", false);
  d.resizable = w.value("resizable", true);
  d.decorations = w.value("decorations", true);
  d.visible = w.value("visible", true);
  return d;
}

IconImage icon(std::span<const std::uint8_t> rgba) {
  // Four bytes per pixel are expected for a square of kIconSize; any other length would not fit
  // the width and height stated below.
  if (rgba.size() != std::size_t{embedded::kIconSize} * embedded::kIconSize * 4) broken("icon of the wrong size");
  return IconImage{rgba, embedded::kIconSize, embedded::kIconSize};
}

AppContext build(const Json& config) {
  AppContext context;
  context.product_name = config.at("productName").get<std::string>();
  context.version = config.at("version").get<std::string>();
  context.identifier = config.at("identifier").get<std::string>();
  for (const auto& w : config.at("windows")) context.windows.push_back(window_settings(w));
  context.csp = policy_text(config.at("security").at("csp"), config.at("hosts"));

  const auto& package = config.at("package");
  context.package = PackageInformation{
      .name = package.at("name").get<std::string>(),
      .version = package.at("version").get<std::string>(),
      .authors = package.at("authors").get<std::string>(),
      .description = package.at("description").get<std::string>(),
      .package_name = package.at("packageName").get<std::string>(),
  };
  if (!is_semantic_version(context.package.version)) broken("package version " + context.package.version);

  context.window_icon = icon(embedded::kWindowIconRgba);
  context.tray_icon = icon(embedded::kTrayIconRgba);

  // Trailing slashes are removed so that an endpoint path beginning with a slash does not produce
  // a double one.
  std::string origin = TOVRA_SERVICE_ORIGIN;
  while (origin.ends_with('/')) origin.pop_back();
  context.updater = Json{
      {"endpoints", Json::array({origin + config.at("updater").at("endpointPath").get<std::string>()})},
      {"pubkey", base64_encode(embedded::kUpdaterPublicKey)},
  };

  for (auto script : embedded::kFrontendScripts) context.frontend_scripts.emplace_back(script);

  context.hosts = config.at("hosts");
  // The catalogues must be built first because the grants are resolved against them, together with
  // the hosts.
  const Json permissions = Json::parse(embedded::kPermissions);
  auto catalogues = acl::build_catalogues(permissions);
  if (!catalogues) broken(catalogues.error());
  auto grants = acl::resolve_grants(*catalogues, permissions, context.hosts);
  if (!grants) broken(grants.error());
  // Moved only now, after resolve_grants has read them. The sets are const and shared, so copies
  // of the context refer to the same ones.
  context.catalogues = std::make_shared<const acl::CatalogueSet>(std::move(*catalogues));
  context.grants = std::make_shared<const acl::GrantSet>(std::move(*grants));
  return context;
}

}  // namespace

AppContext build_context() {
  try {
    return build(Json::parse(embedded::kAppConfig));
  } catch (const Json::exception& e) {
    broken(e.what());
  }
}

addons::AddonSettings addon_settings(const AppContext& context) {
  return addons::AddonSettings{context.product_name, context.version, context.identifier, context.grants,
                               context.updater};
}

// Pages are served with the configured policy, which lives here; the policy is built once.
Result<assets::Served> assets::serve(std::string_view request_path) {
  // A local static is initialised by one thread while others wait, so simultaneous first requests
  // are handled. If the build throws, the next call tries again.
  static const std::string policy = build_context().csp;
  return serve(request_path, policy);
}

}  // namespace tovra::main
