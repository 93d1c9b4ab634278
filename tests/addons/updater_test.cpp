#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "addons/harness.h"
#include "framework/addons/updater/minisign.h"
#include "framework/addons/updater/updater_addon.h"
#include "framework/base64.h"
#include "support/http_server.h"

namespace tovra::test {
namespace {

namespace updater = addons::updater;
namespace minisign = addons::minisign;

// A minisign key pair made for the test, signing the way the minisign tool does.
struct TestSigner {
  EVP_PKEY* key = nullptr;
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  TestSigner() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigner() { EVP_PKEY_free(key); }

  std::string sign_raw(std::string_view message) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  std::string public_key_file() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key, pk, &len);
    return "untrusted comment: minisign public key 0807060504030201\n" +
           base64_encode("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), 32)) + "\n";
  }
  std::string signature_file(std::string_view data, bool prehashed = false, std::string trusted = "timestamp:1\tfile:pkg") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(digest), n);
    }
    std::string sig = sign_raw(message);
    std::string global = sign_raw(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" + base64_encode((prehashed ? "ED" : "Ed") + key_id + sig) +
           "\ntrusted comment: " + trusted + "\n" + base64_encode(global) + "\n";
  }
};

TEST(Minisign, VerifiesBothSignatures) {
  TestSigner signer;
  auto key = minisign::parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  const std::string data = "package bytes";
  EXPECT_TRUE(minisign::verify(*key, data, signer.signature_file(data)));
  EXPECT_TRUE(minisign::verify(*key, data, signer.signature_file(data, true)));
  EXPECT_EQ(minisign::verify(*key, "package bytez", signer.signature_file(data)).error(),
            "the update's signature does not match its contents");
  // A trusted comment changed after signing.
  std::string sig = signer.signature_file(data);
  auto at = sig.find("timestamp:1");
  sig.replace(at, 11, "timestamp:2");
  EXPECT_EQ(minisign::verify(*key, data, sig).error(), "the update signature's trusted comment does not match");
  TestSigner other;
  other.key_id = "ABCDEFGH";
  EXPECT_EQ(minisign::verify(*key, data, other.signature_file(data)).error(),
            "the update is signed with another key than the configured one");
  EXPECT_EQ(minisign::verify(*key, data, "garbage").error(), "invalid minisign signature");
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
  // The committed key parses.
  main::AppContext context = main::build_context();
  EXPECT_TRUE(minisign::parse_public_key(*base64_decode(context.updater["pubkey"].get<std::string>())));
}

TEST(UpdaterVersions, CompareAndEndpoint) {
  EXPECT_GT(updater::compare_versions("1.10.0", "1.9.3"), 0);
  EXPECT_LT(updater::compare_versions("1.2.1-beta.1", "1.2.1"), 0);
  EXPECT_EQ(updater::compare_versions("v1.2.1", "1.2.1"), 0);
  updater::UpdaterOptions options{"linux", "x86_64", std::nullopt};
  EXPECT_EQ(updater::endpoint_url("https://x.example/u/{{target}}/{{arch}}/{{current_version}}", options, "1.2.1"),
            "https://x.example/u/linux/x86_64/1.2.1");
}

struct Updater : ::testing::Test {
  AddonHarness h;
  TestSigner signer;
  TempDir install_dir;
  std::string package = "#!/bin/sh\necho new version\n";
  std::string served_package = package;
  std::string offered = "1.3.0";
  int endpoint_status = 200;
  HttpServer server{[this](const HttpRequest& r, HttpConnection& c) {
    if (r.target == "/pkg") return c.respond(200, served_package);
    if (r.target != "/api/v1/desktop/updates/linux/x86_64/1.2.1") return c.respond(404, "");
    if (endpoint_status != 200) return c.respond(endpoint_status, "");
    Json answer = {{"version", offered}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg")},
                                                     {"signature", base64_encode(signer.signature_file(package))}}}}}};
    c.respond(200, answer.dump(), {{"Content-Type", "application/json"}});
  }};
  std::filesystem::path appimage = install_dir.path() / "Tovra_Maps.AppImage";

  void make(bool is_appimage) {
    std::ofstream(appimage) << "old";
    addons::AddonSettings settings = main::addon_settings(h.context);
    settings.updater = {{"endpoints", {server.origin() + "/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}"}},
                        {"pubkey", base64_encode(signer.public_key_file())}};
    updater::UpdaterOptions options{"linux", "x86_64", std::nullopt};
    if (is_appimage) options.appimage = appimage;
    h.make([&](App& a) { updater::register_updater(a, settings, options); });
  }
  std::string installed() {
    std::ifstream in(appimage);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Updater, ChecksDownloadsVerifiesAndInstalls) {
  make(true);
  auto update = h.ok("plugin:updater|check");
  ASSERT_TRUE(update.is_object()) << update.dump();
  EXPECT_EQ(update["version"], "1.3.0");
  EXPECT_EQ(update["currentVersion"], "1.2.1");
  EXPECT_EQ(update["body"], "Fixes");
  h.ok("plugin:updater|download_and_install", {{"rid", update["rid"]}});
  EXPECT_EQ(installed(), package);
  EXPECT_EQ(std::filesystem::status(appimage).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

TEST_F(Updater, ATamperedPackageIsNeverInstalled) {
  make(true);
  served_package = "#!/bin/sh\nrm -rf ~\n";
  auto update = h.ok("plugin:updater|check");
  EXPECT_EQ(h.error("plugin:updater|download_and_install", {{"rid", update["rid"]}}),
            "the update's signature does not match its contents");
  EXPECT_EQ(h.error("plugin:updater|install", {{"rid", update["rid"]}}), "the update has not been downloaded and verified yet");
  EXPECT_EQ(installed(), "old");
}

TEST_F(Updater, NoUpdateAndInstallsThatCannotBeReplaced) {
  make(false);
  offered = "1.2.1";
  EXPECT_EQ(h.ok("plugin:updater|check"), OrderedJson(nullptr));
  endpoint_status = 204;
  EXPECT_EQ(h.ok("plugin:updater|check"), OrderedJson(nullptr));
  endpoint_status = 500;
  EXPECT_EQ(h.error("plugin:updater|check"), "could not check for updates: the update endpoint answered status 500");
  endpoint_status = 200;
  offered = "2.0.0";
  auto update = h.ok("plugin:updater|check");
  h.ok("plugin:updater|download", {{"rid", update["rid"]}});
  EXPECT_EQ(h.error("plugin:updater|install", {{"rid", update["rid"]}}),
            "this installation cannot be updated in place: only the AppImage build replaces itself; install the new "
            "version with the system's package manager");
  EXPECT_EQ(installed(), "old");
}

}  // namespace
}  // namespace tovra::test
