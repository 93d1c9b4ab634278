/*
 * Runs the updater end to end against a loopback HTTPS server that plays both the update endpoint
 * and the package host, and checks the signature and version helpers directly. A test sets fixture
 * fields, calls make() to register the updater, then runs the check command and hands the returned
 * rid to download or install. The server's handler reads the fields at each request, so a change
 * after make() still shapes the next answer. The public key and the size bound, however, are
 * handed over inside make() and need another call to change.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "addons/harness.h"
#include "addons/https_server.h"
#include "framework/addons/updater/minisign.h"
#include "framework/addons/updater/updater_addon.h"
#include "framework/base64.h"
#include "framework/durable_file.h"

namespace tovra::test {
namespace {

namespace updater = addons::updater;
namespace minisign = addons::minisign;

// A minisign key pair made for the test, signing the way the minisign tool does.
struct TestSigner {
  EVP_PKEY* key = nullptr;
  // Eight bytes, none of them zero: the string is built from a C literal, so a zero byte would cut
  // the id short. The key file's comment shows the same id with its bytes reversed.
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  TestSigner() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigner() { EVP_PKEY_free(key); }

  // Ed25519 takes no separate digest, hence the null digest argument, and signs the whole message
  // in one call. len goes in as the buffer's capacity and comes back as the signature's length,
  // 64.
  std::string sign_raw(std::string_view message) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  // The second line encodes 42 bytes: the two letters "Ed", the 8-byte key id and the 32-byte raw
  // key.
  std::string public_key_file() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key, pk, &len);
    return "untrusted comment: minisign public key 0807060504030201\n" +
           base64_encode("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), 32)) + "\n";
  }
  // Builds the four lines of a minisign signature file. The first encoded line holds 74 bytes: 2
  // for the algorithm, 8 for the key id, 64 for the signature.
  std::string signature_file(std::string_view data, bool prehashed = false,
                             std::string trusted = "timestamp:1\tfile:pkg") const {
    std::string message(data);
    // In the prehashed form the signature covers the 64-byte BLAKE2b-512 digest instead of the
    // data, and the letters "ED" tell the verifier to hash first.
    if (prehashed) {
      unsigned char digest[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(digest), n);
    }
    std::string sig = sign_raw(message);
    // The second signature covers the raw 64 signature bytes followed by the trusted comment's
    // text, without its "trusted comment: " label. This ties the comment to this one signature.
    std::string global = sign_raw(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode((prehashed ? "ED" : "Ed") + key_id + sig) + "\ntrusted comment: " + trusted + "\n" +
           base64_encode(global) + "\n";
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
  // The replacement is as long as what it replaces, 11 characters, and the data's own signature
  // stays intact. Only the second signature can therefore reveal the change.
  auto at = sig.find("timestamp:1");
  sig.replace(at, 11, "timestamp:2");
  EXPECT_EQ(minisign::verify(*key, data, sig).error(), "the update signature's trusted comment does not match");
  TestSigner other;
  // Also eight bytes, so the file keeps its layout and only the id and the key pair differ.
  other.key_id = "ABCDEFGH";
  EXPECT_EQ(minisign::verify(*key, data, other.signature_file(data)).error(),
            "the update is signed with another key than the configured one");
  EXPECT_EQ(minisign::verify(*key, data, "garbage").error(), "invalid minisign signature");
  // Four base64 characters decode to three bytes, far short of the 42 in a key line.
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
  // The committed key parses.
  main::AppContext context = main::build_context();
  // The setting holds the whole key file encoded once more, so it is decoded here before the
  // parser decodes the key line inside it. make() encodes its key the same way.
  EXPECT_TRUE(minisign::parse_public_key(*base64_decode(context.updater["pubkey"].get<std::string>())));
}

TEST(UpdaterVersions, CompareAndEndpoint) {
  // Parts compare as numbers: 10 is above 9, although as text "1.10.0" would sort before "1.9.3".
  EXPECT_GT(updater::compare_versions("1.10.0", "1.9.3"), 0);
  EXPECT_LT(updater::compare_versions("1.2.1-beta.1", "1.2.1"), 0);
  EXPECT_EQ(updater::compare_versions("v1.2.1", "1.2.1"), 0);
  updater::UpdaterOptions options{"linux", "x86_64", std::nullopt};
  EXPECT_EQ(updater::endpoint_url("https://x.example/u/{{target}}/{{arch}}/{{current_version}}", options, "1.2.1"),
            "https://x.example/u/linux/x86_64/1.2.1");
}

// The maker's update service and its package host on a loopback HTTPS server with a certificate
// authority of the test's own.
struct Updater : ::testing::Test {
  AddonHarness h;
  TestSigner signer;
  TempDir install_dir, pki_dir;
  // Members are built in declaration order, so this must stay below pki_dir, whose path it uses,
  // and above server, which takes the certificates.
  TestPki pki = make_test_pki(pki_dir.path(), {"tovra-maps.example", "cdn.example"});
  std::string package = "#!/bin/sh\necho new version\n";
  // What the host sends, kept apart from package, which is what gets signed. A test changes this
  // one alone to make the two disagree.
  std::string served_package = package;
  std::string offered = "1.3.0";
  std::string package_url = "https://cdn.example/pkg";
  bool prehashed = false;
  std::optional<std::uint64_t> announced_size;
  int endpoint_status = 200;
  // Atomic because the server's stream callback adds to it while the test reads and resets it.
  std::atomic<std::uint64_t> endless_written{0};
  // Declared after the fields its handler reads, so it is built after them and destroyed before
  // them.
  HttpsServer server{
      pki, [this](const HttpsRequest& r) -> HttpsAnswer {
        if (r.target == "/pkg") return {200, {}, served_package};
        if (r.target == "/endless") {
          HttpsAnswer a{200, {}, {}};
          a.stream = [this](const std::function<bool(std::string_view)>& write) {
            const std::string piece(64 * 1024, 'e');
            // Ends by itself at 256 MiB, 4096 pieces of 64 KiB, so a client that ignores its bound
            // fails the test instead of hanging it. A refused write ends the stream earlier, and
            // that piece is not counted.
            while (endless_written < (256u << 20)) {
              if (!write(piece)) return false;
              endless_written += piece.size();
            }
            return true;
          };
          return a;
        }
        // The path is the endpoint template with its three placeholders filled in, so a wrong
        // expansion ends in a 404.
        if (r.target != "/api/v1/desktop/updates/linux/x86_64/1.2.1") return {404, {}, ""};
        if (endpoint_status != 200) return {endpoint_status, {}, ""};
        Json entry = {{"url", package_url}, {"signature", base64_encode(signer.signature_file(package, prehashed))}};
        if (announced_size) entry["size"] = *announced_size;
        Json answer = {{"version", offered},
                       {"notes", "Fixes"},
                       {"pub_date", "2026-12-01T00:00:00Z"},
                       {"platforms", {{"linux-x86_64", entry}}}};
        return {200, {{"Content-Type", "application/json"}}, answer.dump()};
      }};
  std::filesystem::path appimage = install_dir.path() / "Tovra_Maps.AppImage";

  // Rewrites the program file as "old" and registers the updater anew, so a test may call it once
  // per round and start from the same state.
  void make(bool is_appimage, std::uint64_t max_package = updater::kMaxPackageBytes) {
    std::ofstream(appimage) << "old";
    addons::AddonSettings settings = main::addon_settings(h.context);
    settings.updater = {
        {"endpoints", {"https://tovra-maps.example/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}"}},
        {"pubkey", base64_encode(signer.public_key_file())}};
    updater::UpdaterOptions options{"linux", "x86_64", std::nullopt};
    // Left unset, the updater can still check and download, but install refuses.
    if (is_appimage) options.appimage = appimage;
    options.max_package = max_package;
    // The empty host and port in front match any destination, so both example host names reach the
    // one loopback port.
    options.transport.connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
    options.transport.ca_file = pki.ca_file.string();
    h.make([&](App& a) { updater::register_updater(a, settings, options); });
  }
  std::string installed() {
    std::ifstream in(appimage);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> beside_appimage() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(install_dir.path()))
      names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. Sorting also puts names that begin with a dot ahead
    // of "Tovra_Maps.AppImage".
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Updater, ChecksDownloadsVerifiesAndInstalls) {
  // Both kinds of signature: over the bytes ("Ed") and over their hash ("ED").
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed);
    prehashed = hashed;
    make(true);
    auto update = h.ok("plugin:updater|check");
    ASSERT_TRUE(update.is_object()) << update.dump();
    EXPECT_EQ(update["version"], "1.3.0");
    EXPECT_EQ(update["currentVersion"], "1.2.1");
    EXPECT_EQ(update["body"], "Fixes");
    h.ok("plugin:updater|download_and_install", {{"rid", update["rid"]}});
    EXPECT_EQ(installed(), package);
    // make() creates the file through a stream, which sets no execute bit, so in the first round
    // the bit can only come from the install.
    EXPECT_EQ(std::filesystem::status(appimage).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    EXPECT_EQ(beside_appimage(), std::vector<std::string>{"Tovra_Maps.AppImage"});
  }
}

TEST_F(Updater, ATamperedPackageIsNeverInstalled) {
  make(true);
  served_package = "#!/bin/sh\nrm -rf ~\n";
  auto update = h.ok("plugin:updater|check");
  EXPECT_EQ(h.error("plugin:updater|download_and_install", {{"rid", update["rid"]}}),
            "the update's signature does not match its contents");
  // A download that failed verification leaves nothing behind that a later install could pick up.
  EXPECT_EQ(h.error("plugin:updater|install", {{"rid", update["rid"]}}),
            "the update has not been downloaded and verified yet");
  EXPECT_EQ(installed(), "old");
  EXPECT_EQ(beside_appimage(), std::vector<std::string>{"Tovra_Maps.AppImage"});
}

TEST_F(Updater, NoUpdateAndInstallsThatCannotBeReplaced) {
  make(false);
  // Offering the running version and answering 204 both give a null result; status 500 is an error
  // instead.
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

// The signature guards the bytes, not their way here: a package address of plain http is refused
// before anything is fetched.
TEST_F(Updater, PlainHttpPackagesAreRefused) {
  make(true);
  package_url = "http://cdn.example/pkg";
  auto update = h.ok("plugin:updater|check");
  EXPECT_EQ(h.error("plugin:updater|download_and_install", {{"rid", update["rid"]}}),
            "refusing to download the update over plain http: http://cdn.example/pkg");
  EXPECT_EQ(installed(), "old");
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/pkg");
}

// An endless package stops at the size its description announces, or at the updater's own bound
// when it announces none; nothing of it stays behind.
TEST_F(Updater, AnEndlessPackageStopsAtItsBound) {
  // The smaller limit wins and the message names it: 1 MiB announced is 1048576 bytes, under the
  // default bound, while an announced 1 TiB gives way to the 2 MiB bound, 2097152 bytes.
  struct Case {
    std::optional<std::uint64_t> announced;
    std::uint64_t max_package;
    std::string error;
  } cases[] = {
      {1u << 20, updater::kMaxPackageBytes,
       "the update package is larger than the 1048576 bytes its description announces"},
      {std::nullopt, 2u << 20, "the update package is larger than 2097152 bytes"},
      {std::uint64_t(1) << 40, 2u << 20, "the update package is larger than 2097152 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    endless_written = 0;
    announced_size = c.announced;
    package_url = "https://cdn.example/endless";
    make(true, c.max_package);
    auto update = h.ok("plugin:updater|check");
    EXPECT_EQ(h.error("plugin:updater|download_and_install", {{"rid", update["rid"]}}), c.error);
    // The server may count pieces still in transit when the client stops, so the limit of 64 MiB
    // sits well above the bounds of 1 and 2 MiB, yet well below the stream's own end.
    EXPECT_LT(endless_written.load(), 64u << 20) << "the download went on past its bound";
    EXPECT_EQ(installed(), "old");
    EXPECT_EQ(beside_appimage(), std::vector<std::string>{"Tovra_Maps.AppImage"});
  }
  // A length announced in the answer's head larger than allowed is refused before its body.
  announced_size = 16;
  package_url = "https://cdn.example/pkg";
  served_package = std::string(1u << 20, 'x');
  // Restores the default bound, so the announced 16 bytes are the limit that applies to the 1 MiB
  // body.
  make(true);
  auto update = h.ok("plugin:updater|check");
  EXPECT_EQ(h.error("plugin:updater|download", {{"rid", update["rid"]}}),
            "the update package is larger than the 16 bytes its description announces");
}

// What an interrupted download or install left beside the program goes with the next download,
// of this version's naming and of the earlier one.
TEST_F(Updater, LeftoversOfAnInterruptedUpdateAreSwept) {
  make(true);
  // A child that has ended and been waited for yields a process number that belonged to a real
  // process and is no longer running, as after a crash.
  pid_t gone = ::fork();
  // _exit skips the exit handlers and stream flushing the child inherited from the test program.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  write_file(install_dir / (".Tovra_Maps.AppImage.update-" + std::to_string(gone)), "half a package");
  write_file(install_dir / ".Tovra_Maps.AppImage.Ab12Cd.part", "half a package");
  auto update = h.ok("plugin:updater|check");
  h.ok("plugin:updater|download", {{"rid", update["rid"]}});
  auto names = beside_appimage();
  ASSERT_EQ(names.size(), 2u);  // the program and the package waiting to be installed
  EXPECT_TRUE(is_durable_temp_name(names[0])) << names[0];
  h.ok("plugin:updater|install", {{"rid", update["rid"]}});
  EXPECT_EQ(beside_appimage(), std::vector<std::string>{"Tovra_Maps.AppImage"});
  EXPECT_EQ(installed(), package);
}

}  // namespace
}  // namespace tovra::test
