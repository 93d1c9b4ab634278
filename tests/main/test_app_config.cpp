// The built-in configuration as the framework receives it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/app_config.h"

namespace tovra::main {
namespace {

// Collects six bits per character and emits a byte as soon as eight are there. "RWQ=" gives 17, 22
// and 16: after the second character 12 bits are held, and 1110 >> 4 is 69, 'E'; after the third
// the next byte is 'd', and two filler bits are left over and dropped.
std::string decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = alphabet.find(c);
    if (at == std::string::npos) ADD_FAILURE() << "not base64: " << c;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted stay in the buffer above the wanted byte, so the mask cuts them off;
      // in time they fall out of the 32-bit value.
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Directive names and their sources, in order.
std::vector<std::vector<std::string>> directives(const std::string& policy) {
  std::vector<std::vector<std::string>> out;
  size_t start = 0;
  while (start < policy.size()) {
    size_t end = policy.find(';', start);
    // The ASSERT macros need a function returning void, so this one records the failure and leaves
    // the loop itself.
    EXPECT_NE(end, std::string::npos) << "every directive ends with a semicolon";
    if (end == std::string::npos) break;
    std::vector<std::string> words;
    std::string part = policy.substr(start, end - start);
    size_t p = 0;
    while (p < part.size()) {
      size_t q = part.find(' ', p);
      if (q == std::string::npos) q = part.size();
      // With two blanks in a row q equals p, and no empty word is stored.
      if (q > p) words.push_back(part.substr(p, q - p));
      p = q + 1;
    }
    out.push_back(words);
    start = end + 1;
  }
  return out;
}

TEST(AppConfig, IdentityAndPackage) {
  AppContext c = build_context();
  EXPECT_EQ(c.product_name, "Tovra Maps");
  EXPECT_EQ(c.version, "1.2.1");
  EXPECT_EQ(c.identifier.size(), 19u);
  EXPECT_EQ(std::count(c.identifier.begin(), c.identifier.end(), '.') >= 1, true);
  EXPECT_EQ(c.package.name, "Tovra Maps");
  EXPECT_EQ(c.package.version, "1.2.1");
  EXPECT_EQ(c.package.authors, "Tovra Maps");
  EXPECT_EQ(c.package.description, "Tovra Maps Desktop - Offline-capable disaster preparedness mapping");
  EXPECT_EQ(c.package.description.size(), 66u);
  EXPECT_EQ(c.package.package_name, "tovra-maps-macos");
}

TEST(AppConfig, TwoWindowsMainFirst) {
  AppContext c = build_context();
  // Stops the test before windows[0] and windows[1] are read from a shorter list.
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Tovra Maps");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(main.center);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.decorations);
  // The main window starts hidden and the splash window visible; the splash page's script invokes
  // show_main_window later.
  EXPECT_FALSE(main.visible);

  const auto& splash = c.windows[1];
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.page, "splashscreen.html");
  EXPECT_EQ(splash.title, "Tovra Maps");
  EXPECT_EQ(splash.width, 1280);
  EXPECT_EQ(splash.height, 720);
  EXPECT_FALSE(splash.min_width);
  EXPECT_FALSE(splash.min_height);
  EXPECT_TRUE(splash.center);
  EXPECT_FALSE(splash.resizable);
  EXPECT_FALSE(splash.decorations);
  EXPECT_TRUE(splash.visible);
}

TEST(AppConfig, PolicyDirectivesAndSourcesInOrder) {
  AppContext c = build_context();
  // directives() reports any directive without a closing semicolon, the last one included.
  EXPECT_TRUE(c.csp.ends_with(';'));
  auto d = directives(c.csp);
  ASSERT_EQ(d.size(), 7u);
  using V = std::vector<std::string>;
  EXPECT_EQ(d[0], (V{"default-src", "'self'"}));
  EXPECT_EQ(d[1], (V{"script-src", "'self'", "'unsafe-inline'", "'unsafe-eval'"}));
  EXPECT_EQ(d[2], (V{"style-src", "'self'", "'unsafe-inline'"}));
  EXPECT_EQ(d[3], (V{"img-src", "'self'", "data:", "https:", "blob:", "http://localfile.localhost"}));
  EXPECT_EQ(d[5], (V{"font-src", "'self'", "data:"}));
  EXPECT_EQ(d[6], (V{"worker-src", "'self'", "blob:"}));

  // The name sits at index 0, the local sources at 1 to 5, the HTTPS sources at 6 to 11 and "wss:"
  // at 12, which makes 13 words.
  const auto& connect = d[4];
  ASSERT_EQ(connect.size(), 13u);
  EXPECT_EQ((V(connect.begin(), connect.begin() + 6)),
            (V{"connect-src", "'self'", "blob:", "ipc:", "http://ipc.localhost", "http://localfile.localhost"}));
  EXPECT_EQ(connect.back(), "wss:");
  // Six HTTPS sources: the maker's domain, then every sub-domain of it, then the tile API host,
  // then wildcards for the tile, delivery-network and storage domains, all under a reserved domain.
  const std::string maker = connect[6].substr(8);
  EXPECT_EQ(connect[6], "https://" + maker);
  EXPECT_EQ(connect[7], "https://*." + maker);
  EXPECT_FALSE(connect[8].starts_with("https://*."));
  for (int i = 6; i < 12; ++i) {
    SCOPED_TRACE(connect[i]);
    EXPECT_TRUE(connect[i].starts_with("https://"));
    EXPECT_TRUE(connect[i].ends_with(".example"));
    // Indexes 9 to 11 are the wildcard entries; index 8 is a single host and is checked above the
    // loop not to be one.
    if (i >= 9) {
      EXPECT_TRUE(connect[i].starts_with("https://*."));
    }
  }
  // One blank between sources and between directives, nothing else.
  EXPECT_EQ(c.csp.find("  "), std::string::npos);
  // Both blank checks work on the raw text because directives() drops extra blanks and would hide
  // them.
  EXPECT_EQ(c.csp.find(" ;"), std::string::npos);
}

TEST(AppConfig, UpdaterSettings) {
  AppContext c = build_context();
  ASSERT_TRUE(c.updater.is_object());
  EXPECT_EQ(c.updater.size(), 2u);
  ASSERT_EQ(c.updater["endpoints"].size(), 1u);
  // The names in double braces are expected literally: the configuration carries them unfilled.
  EXPECT_EQ(c.updater["endpoints"][0].get<std::string>(),
            std::string(TOVRA_SERVICE_ORIGIN) + "/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}");

  // A minisign public key file: a comment line and a line of 56 base64 characters holding the
  // 42-byte key record ("Ed", key id, Ed25519 key), each ended by a line feed.
  std::string pubkey = c.updater["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // Base64 is applied twice: the setting encodes the whole key file, and the file's second line is
  // itself base64. That is why decode_base64 runs once here and once more on key_line.
  std::string file = decode_base64(pubkey);
  ASSERT_TRUE(file.ends_with('\n'));
  auto newline = file.find('\n');
  std::string comment = file.substr(0, newline);
  // Skips the line feed after the comment and the one at the end. With the first at 3 in a file of
  // 10 bytes, the key starts at 4 and has 10 - 3 - 2 = 5 characters, leaving out the last byte at
  // 9. A line feed left in would count as a character outside the alphabet.
  std::string key_line = file.substr(newline + 1, file.size() - newline - 2);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  ASSERT_EQ(key_line.size(), 56u);
  std::string record = decode_base64(key_line);
  // 56 characters of six bits are 336 bits, exactly 42 bytes, so the line needs no padding.
  ASSERT_EQ(record.size(), 42u);
  EXPECT_EQ(record.substr(0, 2), "Ed");
}

TEST(AppConfig, IconsAreDistinctOpaque32x32) {
  AppContext c = build_context();
  for (const IconImage* icon : {&c.window_icon, &c.tray_icon}) {
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    // 32 x 32 pixels of four bytes each.
    ASSERT_EQ(icon->rgba.size(), 4096u);
    // Alpha is the fourth byte of a pixel, so the walk visits 3, 7, 11 and so on; byte 7 is
    // reported as pixel 7 / 4 = 1. ASSERT stops at the first bad pixel instead of listing up to
    // 1,024.
    for (size_t i = 3; i < icon->rgba.size(); i += 4) ASSERT_EQ(icon->rgba[i], 255) << "pixel " << i / 4;
  }
  // This form of std::equal takes no end for the second range; it relies on the size check in the
  // loop, which ends the test unless both icons have 4,096 bytes.
  EXPECT_FALSE(std::equal(c.window_icon.rgba.begin(), c.window_icon.rgba.end(), c.tray_icon.rgba.begin()));
}

TEST(AppConfig, FrontendScriptsAreTheConfigFolderInNameOrder) {
  namespace fs = std::filesystem;
  // A missing folder leaves the list empty, and the configuration must then hold no scripts.
  fs::path dir = fs::path(TOVRA_SOURCE_DIR) / "config" / "scripts";
  std::vector<std::string> names;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".js") names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared by
  // index.
  std::sort(names.begin(), names.end());

  AppContext c = build_context();
  ASSERT_EQ(c.frontend_scripts.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Binary mode keeps the bytes as they are, since the embedded text must match exactly.
    std::ifstream in(dir / names[i], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c.frontend_scripts[i], text) << names[i];
  }
}

}  // namespace
}  // namespace tovra::main
