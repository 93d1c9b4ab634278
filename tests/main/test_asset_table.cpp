// The interface-file pipeline on a small site made for the purpose (tests/main/fixtures/site):
// the generator's table, the look-up forms and the policy of each page.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "asset_test_support.h"
#include "main/assets.h"
#include "main/assets/embedded.h"
#include "support/temp_dir.h"

namespace tovra::main::assets {
namespace {

namespace fs = std::filesystem;
using test::directive;
using test::parse_policy;
using test::sha256_source;

const fs::path kSite = fs::path(TOVRA_SOURCE_DIR) / "tests/main/fixtures/site";
// Later tests index the parsed form of this text: 0 is default-src, 1 script-src, 2 style-src and
// 3 img-src. Reordering it means changing those indexes.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;";

TEST(AssetTable, HoldsEveryFileOnceDecompressedExactly) {
  std::set<std::string> expected_keys;
  std::set<std::string> distinct_contents;
  for (const auto& e : fs::recursive_directory_iterator(kSite)) {
    if (!e.is_regular_file()) continue;
    // A key is the path below the site folder with forward slashes and a leading slash, such as
    // "/assets/app.js".
    std::string key = "/" + fs::relative(e.path(), kSite).generic_string();
    expected_keys.insert(key);
    std::string content = test::read_file(e.path());
    distinct_contents.insert(content);
    auto body = get(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, content) << key;
  }
  auto table_keys = keys();
  // The loop showed that no file is missing from the table; comparing the sets also shows that the
  // table has no key without a file.
  EXPECT_EQ(std::set<std::string>(table_keys.begin(), table_keys.end()), expected_keys);
  EXPECT_TRUE(std::is_sorted(table_keys.begin(), table_keys.end()));
  // Two script files have the same content: one stored body between them.
  EXPECT_EQ(embedded::kAssetBodies.size(), distinct_contents.size());
  // Strictly fewer bodies than keys: without this, the comparison above would also pass on a site
  // that had no duplicate files and so proved nothing about sharing.
  EXPECT_LT(embedded::kAssetBodies.size(), table_keys.size());
}

// get takes a key as it stands: no added slash or extension, no change of case. The forgiving
// forms belong to serve, tested further down.
TEST(AssetTable, LooksUpExactKeysOnly) {
  EXPECT_TRUE(get("/about.html"));
  EXPECT_FALSE(get("about.html"));
  EXPECT_FALSE(get("/about"));
  EXPECT_FALSE(get("/ABOUT.html"));
  EXPECT_FALSE(get("/about.html/"));
  EXPECT_FALSE(get(""));
  // "/about.html" has 11 characters, so a length of 12 takes the NUL into the view. Built without
  // the length, the view would end before it and match the real key.
  EXPECT_FALSE(get(std::string_view("/about.html\0", 12)));
}

TEST(AssetTable, HashesScriptFilesAndInlineScriptsInDocumentOrder) {
  const std::string app_js = test::read_file(kSite / "assets/app.js");
  // Every script file, in key order; identical files each have their record.
  const std::vector<std::string> global = {sha256_source(app_js), sha256_source(app_js)};

  // The expected list starts with the hashes of all script files, followed by the page's own
  // inline scripts in document order.
  std::vector<std::string> dashboard = global;
  dashboard.push_back(sha256_source("first();"));
  // The hash covers the exact text between the tags, so the line feeds and the indent count. The
  // closing tag is split inside the string because HTML ends a script element at the first
  // "</script", even within a string literal.
  dashboard.push_back(sha256_source("\n  second(\"</scr\" + \"ipt>\");\n"));
  EXPECT_EQ(page_hashes("/dashboard/index.html"), dashboard);

  std::vector<std::string> landing = global;
  landing.push_back(sha256_source("console.log(\"landing\");"));
  EXPECT_EQ(page_hashes("/index.html"), landing);

  EXPECT_EQ(page_hashes("/about.html"), global);         // a page without inline scripts
  EXPECT_EQ(page_hashes("/no/such/page.html"), global);  // no record: the global list only
}

// One request path and the table key that must answer it.
struct Lookup {
  const char* request;
  const char* served;
};

TEST(AssetTable, ServesTheFourFormsWithTheLandingPageLast) {
  // The rows cover the exact key, the path plus ".html", the path plus "/index.html" and the
  // landing page as the last resort. "%64" is an encoded 'd', so the path is decoded before the
  // look-up. "/assets" is a folder without an index page and lands on "/index.html"; so do
  // "//about.html" and "/../about.html", which are not tidied into "/about.html".
  const Lookup cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},
      {"/dashboard", "/dashboard/index.html"},
      {"/dashboard/", "/dashboard/index.html"},
      {"/dashboard/index.html", "/dashboard/index.html"},
      {"dashboard", "/dashboard/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/data/blob.bin", "/data/blob.bin"},
      {"/%64ashboard", "/dashboard/index.html"},
      {"/no/such/route", "/index.html"},
      {"/assets", "/index.html"},
      {"//about.html", "/index.html"},
      {"/../about.html", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve(c.request, kPolicy);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, c.served);
    // substr(1) drops the leading slash: joining a path that starts with one would replace kSite
    // instead of extending it.
    EXPECT_EQ(served->body, test::read_file(kSite / std::string(c.served).substr(1)));
  }
}

TEST(AssetTable, OnlyPagesGetAPolicyAndFilesTheirType) {
  const std::pair<const char*, const char*> types[] = {
      {"/assets/app.js", "text/javascript"},
      {"/assets/style.css", "text/css"},
      {"/data/info.json", "application/json"},
      {"/data/blob.bin", "application/octet-stream"},
  };
  for (auto [path, type] : types) {
    SCOPED_TRACE(path);
    auto served = serve(path, kPolicy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->mime_type, type);
    EXPECT_FALSE(served->csp);
  }
  // The request has no extension, so the type has to come from the file found, "/about.html".
  auto page = serve("/about", kPolicy);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_TRUE(page->csp);
}

TEST(AssetTable, PagePolicyAddsHashesToScriptSourcesAndKeepsOrder) {
  auto served = serve("/dashboard", kPolicy);
  ASSERT_TRUE(served && served->csp);
  auto policy = parse_policy(*served->csp);
  auto configured = parse_policy(kPolicy);
  // Equal counts mean that no directive was added or lost, and they keep the index loop below
  // within both lists.
  ASSERT_EQ(policy.size(), configured.size());
  for (size_t i = 0; i < policy.size(); ++i) EXPECT_EQ(policy[i].name, configured[i].name);

  // Hashes go after the configured sources, which keep their own order.
  std::vector<std::string> script = {"'self'", "'unsafe-inline'"};
  for (auto& h : page_hashes("/dashboard/index.html")) script.push_back(h);
  EXPECT_EQ(directive(policy, "script-src")->sources, script);
  // No nonces and no style hashes on this page: everything else stays as configured.
  EXPECT_EQ(policy[0], configured[0]);
  EXPECT_EQ(policy[2], configured[2]);
  EXPECT_EQ(policy[3], configured[3]);
  EXPECT_TRUE(served->csp->ends_with(';'));
}

TEST(AssetTable, NoncesAreFreshPerLoadAndPerPlaceholder) {
  // Kept across all loads and shared by both kinds of nonce, so a repeat within one page, between
  // style and script or between loads fails the insert.
  std::set<std::string> seen;
  for (int load = 0; load < 3; ++load) {
    auto served = serve("/404.html", kPolicy);
    ASSERT_TRUE(served && served->csp);
    EXPECT_EQ(served->body.find("__TOVRA_STYLE_NONCE__"), std::string::npos);
    EXPECT_EQ(served->body.find("__TOVRA_SCRIPT_NONCE__"), std::string::npos);

    std::vector<std::string> style_nonces, script_nonces;
    // Matches only nonces made of digits; an element whose placeholder was left in place is not
    // found, and the counts below then fail.
    std::regex element(R"re(<(style|script) nonce="([0-9]+)">)re");
    for (std::sregex_iterator it(served->body.begin(), served->body.end(), element), end; it != end; ++it) {
      ((*it)[1] == "style" ? style_nonces : script_nonces).push_back((*it)[2]);
      // A 64-bit number in decimal.
      EXPECT_LE((*it)[2].length(), 20);
      // Twenty digits can still be more than 18446744073709551615, the 64-bit maximum; stoull
      // throws in that case.
      EXPECT_NO_THROW((void)std::stoull((*it)[2]));
    }
    // The exact counts also guard the indexes used for the expected sources below.
    ASSERT_EQ(style_nonces.size(), 2u);
    ASSERT_EQ(script_nonces.size(), 1u);
    for (const auto& n : style_nonces) EXPECT_TRUE(seen.insert(n).second) << "nonce reused: " << n;
    for (const auto& n : script_nonces) EXPECT_TRUE(seen.insert(n).second) << "nonce reused: " << n;

    auto policy = parse_policy(*served->csp);
    std::vector<std::string> style = {"'self'", "'unsafe-inline'", "'nonce-" + style_nonces[0] + "'",
                                      "'nonce-" + style_nonces[1] + "'"};
    EXPECT_EQ(directive(policy, "style-src")->sources, style);
    // In script-src the nonce comes after the configured sources and before the hashes.
    std::vector<std::string> script = {"'self'", "'unsafe-inline'", "'nonce-" + script_nonces[0] + "'"};
    for (auto& h : page_hashes("/404.html")) script.push_back(h);
    EXPECT_EQ(directive(policy, "script-src")->sources, script);
  }
}

TEST(AssetTable, MissingDirectivesAreCreated) {
  auto served = serve("/404.html", "default-src 'self'; img-src data:;");
  ASSERT_TRUE(served && served->csp);
  auto policy = parse_policy(*served->csp);
  // The two configured directives keep their places; script-src and then style-src are added after
  // them.
  ASSERT_EQ(policy.size(), 4u);
  EXPECT_EQ(policy[0].name, "default-src");
  EXPECT_EQ(policy[1].name, "img-src");
  EXPECT_EQ(policy[2].name, "script-src");
  EXPECT_EQ(policy[3].name, "style-src");
  // Just the page's two nonces: a created directive does not take over 'self' from default-src.
  EXPECT_EQ(policy[3].sources.size(), 2u);
  EXPECT_TRUE(policy[3].sources[0].starts_with("'nonce-"));

  // Without nonces the style directive is not created; the script files' hashes still apply.
  auto plain = serve("/about.html", "default-src 'self';");
  ASSERT_TRUE(plain && plain->csp);
  auto plain_policy = parse_policy(*plain->csp);
  ASSERT_EQ(plain_policy.size(), 2u);
  EXPECT_EQ(plain_policy[1].name, "script-src");
  // The created directive holds the page's hashes and nothing else, in the order page_hashes
  // gives.
  EXPECT_EQ(plain_policy[1].sources, page_hashes("/about.html"));
}

}  // namespace
}  // namespace tovra::main::assets
