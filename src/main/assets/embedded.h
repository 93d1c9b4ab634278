#pragma once
// Data that the build embeds into the program: generated sources define these.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovra::main::embedded {

// The built-in configuration document, the updater's public key file and the front-end API
// scripts (file name order).
extern const std::string_view kAppConfig;
extern const std::string_view kUpdaterPublicKey;
// The permission catalogues and the grants of the web views (config/permissions.json).
extern const std::string_view kPermissions;
extern const std::span<const std::string_view> kFrontendScripts;

// Raw 32 x 32 RGBA pixels of the window icon and the tray icon.
extern const std::span<const std::uint8_t> kWindowIconRgba;
extern const std::span<const std::uint8_t> kTrayIconRgba;
inline constexpr std::uint32_t kIconSize = 32;

// The interface files. Keys are sorted by byte order for look-up; identical files share a body.
struct AssetBody {
  std::string_view compressed;  // brotli
  std::size_t size;             // decompressed
};
struct AssetEntry {
  std::string_view key;  // "/index.html"
  std::uint32_t body;    // index into kAssetBodies
};
struct PageHashes {
  std::string_view key;                      // page key, sorted like the entries
  std::span<const std::string_view> hashes;  // inline scripts in document order
};

extern const std::span<const AssetBody> kAssetBodies;
extern const std::span<const AssetEntry> kAssetEntries;
extern const std::span<const std::string_view> kGlobalScriptHashes;
extern const std::span<const PageHashes> kPageHashes;

}  // namespace tovra::main::embedded
