#pragma once
// The `updater` add-on: asks the configured endpoint for a newer version, downloads the package
// it names and verifies its minisign signature against the configured public key before anything
// may install it. Installing replaces the running AppImage where the program is one; other Linux
// installs (a distribution package, a build tree) answer that they cannot be updated in place.
//
// The package comes over https only and streams to a temporary file beside the program (a
// DurableFile, hashed as it is written), never held in memory; it may be no larger than the size
// the update description announces ("size", when it gives one) nor than kMaxPackageBytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/addons/addon.h"
#include "framework/http_client.h"

namespace tovra::addons::updater {

// The largest package an update may have when its description announces no size.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t(512) << 20;

struct UpdaterOptions {
  std::string target = "linux";
  std::string arch;  // this machine's, e.g. "x86_64"
  // The program file to replace; none: this install cannot be updated in place.
  std::optional<std::filesystem::path> appimage;
  std::uint64_t max_package = kMaxPackageBytes;
  tovra::http::Transport transport;  // tests only
};

// "1.10.0" > "1.9.3"; a pre-release sorts before its release.
int compare_versions(std::string_view a, std::string_view b);

// The endpoint with its placeholders filled in.
std::string endpoint_url(std::string endpoint, const UpdaterOptions& options, std::string_view current_version);

void register_updater(App& app, const AddonSettings& settings, UpdaterOptions options);
// The options of this process: the machine's architecture and $APPIMAGE when set.
UpdaterOptions default_updater_options();

}  // namespace tovra::addons::updater
