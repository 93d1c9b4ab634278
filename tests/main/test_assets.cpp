// The program's own interface files: the built front end embedded in the program, its hashes and
// the policy each page is served with.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "asset_test_support.h"
#include "main/app_config.h"
#include "main/assets.h"
#include "support/temp_dir.h"

namespace tovra::main::assets {
namespace {

namespace fs = std::filesystem;
using test::directive;
using test::parse_policy;
using test::sha256_source;

const fs::path kOut = fs::path(TOVRA_FRONTEND_OUT);  // the build tree's copy of the built interface

// The text between the page's only "<script>" and its "</script>".
std::string only_inline_script(const std::string& page) {
  // Finds only a tag without attributes, so a script element with a src or type is passed over.
  auto open = page.find("<script>");
  auto close = page.find("</script>");
  EXPECT_NE(open, std::string::npos);
  EXPECT_EQ(page.find("<script>", open + 1), std::string::npos);
  // Eight is the length of "<script>". With the tag at 100 and the closing tag at 150, the text
  // starts at 108 and has 42 characters. Nothing is trimmed, because the hash covers every byte.
  return page.substr(open + 8, close - open - 8);
}

// Recomputes from the files on disk the part of the hash list that all pages share, one entry per
// script file even if two have the same content.
std::vector<std::string> script_file_hashes() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::recursive_directory_iterator(kOut))
    if (e.is_regular_file() && e.path().extension() == ".js")
      files.emplace_back("/" + fs::relative(e.path(), kOut).generic_string(), test::read_file(e.path()));
  // Pairs compare by key first, and keys are unique, so this is key order, the order the expected
  // lists need; the directory walk itself promises none.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& [key, text] : files) out.push_back(sha256_source(text));
  return out;
}

TEST(Assets, TableIsTheBuiltFrontEnd) {
  std::set<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(kOut)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), kOut).generic_string();
    expected.insert(key);
    auto body = get(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, test::read_file(e.path())) << key;
  }
  auto table = keys();
  // Catches keys in the table that have no file in the built front end, which the loop above
  // cannot see.
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()), expected);
  // These two pages are the ones the configured windows open.
  EXPECT_TRUE(expected.contains("/index.html"));
  EXPECT_TRUE(expected.contains("/splashscreen.html"));
}

TEST(Assets, SplashPageHasOneHashedInlineScript) {
  auto page = get("/splashscreen.html");
  ASSERT_TRUE(page);
  auto expected = script_file_hashes();
  // The inline script follows the script files, as in every page's list.
  expected.push_back(sha256_source(only_inline_script(*page)));
  EXPECT_EQ(page_hashes("/splashscreen.html"), expected);
}

TEST(Assets, SplashPagePolicyHasFreshStyleNonceAndTheHashes) {
  // serve is called below without a policy argument, and its result is measured against the policy
  // of the built-in configuration.
  const auto configured = parse_policy(build_context().csp);
  // Lives outside the loop, so a nonce used by an earlier load is noticed.
  std::set<std::string> nonces;
  for (int load = 0; load < 3; ++load) {
    auto served = serve("/splashscreen.html");
    ASSERT_TRUE(served && served->csp) << (served ? "no policy" : served.error());
    EXPECT_EQ(served->key, "/splashscreen.html");

    std::smatch m;
    ASSERT_TRUE(std::regex_search(served->body, m, std::regex(R"re(<style nonce="([0-9]+)">)re")));
    const std::string nonce = m[1];
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce reused across loads";
    EXPECT_EQ(served->body.find("__TOVRA_STYLE_NONCE__"), std::string::npos);

    auto policy = parse_policy(*served->csp);
    // Ends the test before the loop could index past the shorter list.
    ASSERT_EQ(policy.size(), configured.size());
    for (size_t i = 0; i < policy.size(); ++i) {
      SCOPED_TRACE(policy[i].name);
      EXPECT_EQ(policy[i].name, configured[i].name);
      // Starts from a copy of the configured sources and extends it for two directives only; for
      // the others the comparison demands no change at all.
      auto expected = configured[i].sources;
      if (policy[i].name == "style-src") expected.push_back("'nonce-" + nonce + "'");
      if (policy[i].name == "script-src")
        for (auto& h : page_hashes("/splashscreen.html")) expected.push_back(h);
      EXPECT_EQ(policy[i].sources, expected);
    }
  }
}

TEST(Assets, SplashScriptShowsTheMainWindowAfterLoad) {
  // The script is searched as text and not run, so a rewording in the page can fail this test
  // without a change in behaviour.
  auto script = only_inline_script(get("/splashscreen.html").value());
  EXPECT_NE(script.find("addEventListener(\"load\""), std::string::npos);
  EXPECT_NE(script.find("2000"), std::string::npos);
  EXPECT_NE(script.find("window.__TOVRA__"), std::string::npos);
  EXPECT_NE(script.find("invoke(\"show_main_window\")"), std::string::npos);
}

TEST(Assets, LandingPageAndItsScripts) {
  // "/index" finds its page through the added ".html", and the last path has no file and falls
  // back to the landing page; all five must give the same key.
  for (const char* request : {"/", "", "/index", "/index.html", "/a/route/without/file"}) {
    SCOPED_TRACE(request);
    auto served = serve(request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->mime_type, "text/html");
    ASSERT_TRUE(served->csp);
    // No nonces on this page: style-src stays as configured.
    auto policy = parse_policy(*served->csp);
    // directive points into the list parse_policy returns, and that temporary lives until the end
    // of the whole comparison.
    EXPECT_EQ(directive(policy, "style-src")->sources,
              directive(parse_policy(build_context().csp), "style-src")->sources);
  }

  // The page's module script is a file of the table, served without a policy.
  auto page = get("/index.html").value();
  // The match holds iterators into page, so the body is kept in a variable that outlives them;
  // matching on a temporary would leave them dangling.
  std::smatch m;
  // "[^>]*" keeps the search inside one tag, so the src found belongs to the module script.
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(<script type="module"[^>]* src="([^"]+)")re")));
  auto script = serve(std::string(m[1]));
  ASSERT_TRUE(script);
  // Tells a real hit from the fallback: for a file missing from the table serve would still
  // succeed, but with the key "/index.html".
  EXPECT_EQ(script->key, m[1]);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_FALSE(script->csp);
  EXPECT_NE(script->body.find("get_app_version"), std::string::npos);
}

}  // namespace
}  // namespace tovra::main::assets
