#pragma once
// The built-in configuration: identity, the two windows, the content security policy, the tray
// icon, the updater settings and the package information. Built once by `build_context()` on a
// thread with a large stack and read-only afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/acl.h"
#include "framework/addons/addon.h"
#include "framework/json.h"
#include "framework/windows.h"

namespace tovra::main {

using IconImage = IconPixels;

struct PackageInformation {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;  // "main" first
  std::string csp;                      // the configured policy text
  IconImage window_icon;
  IconImage tray_icon;
  PackageInformation package;
  Json updater;                               // {"endpoints": [...], "pubkey": "..."}
  std::vector<std::string> frontend_scripts;  // injected into every page, in order
  Json hosts;                                 // the six allowed HTTPS sources' host settings, by name
  std::shared_ptr<const acl::CatalogueSet> catalogues;
  std::shared_ptr<const acl::GrantSet> grants;
};

// Builds the context from constants. Start-up calls it exactly once, on the context thread.
// Throws std::logic_error when the built-in configuration is broken (a build fault; the committed
// configuration never is): the context thread catches it and ends start-up.
AppContext build_context();

// What the add-ons read from the context: identity, grants and updater settings.
addons::AddonSettings addon_settings(const AppContext& context);

}  // namespace tovra::main
