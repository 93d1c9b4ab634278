// tovra-invoke reaches the add-on commands that need no display, through the grant check of the
// application's own page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/invoke_tool.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

// Sends eleven calls in one run and matches the answers by position, so a call added or moved
// above needs its index changed below. Refused calls are reported as err entries while the run
// still exits with 0.
TEST(InvokeTool, ReachesTheHeadlessAddOns) {
  TempDir home;
  auto run = run_invoke(
      home.path(),
      {invocation("plugin:store|load", {{"path", "tovra-cache.json"}}),
       invocation("plugin:store|set", {{"rid", 1}, {"key", "k"}, {"value", "v"}}),
       invocation("plugin:fs|exists", {{"path", "tovra-cache.json"}, {"options", {{"baseDir", "resource"}}}}),
       invocation("plugin:os|platform"), invocation("plugin:app|version"),
       invocation("plugin:path|resolve_directory", {{"directory", "resource"}}),
       invocation("plugin:fs|read_text_file", {{"path", "/etc/hostname"}}),
       invocation("plugin:fs|copy_file", {{"fromPath", "a"}, {"toPath", "b"}}),
       invocation("plugin:http|fetch", {{"clientConfig", {{"url", "https://evil.example/"}}}}),
       invocation("plugin:clipboard-manager|read_text"), invocation("get_app_version")},
      {"--no-setup"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto answers = run.answers();
  // Fatal on mismatch, because the checks below index up to 10.
  ASSERT_EQ(answers.size(), 11u);
  // The set call in the same batch already names rid 1, so it depends on load giving out this
  // number.
  EXPECT_EQ(answers[0], Json({{"ok", 1}}));
  EXPECT_EQ(answers[1], Json({{"ok", nullptr}}));
  // True only if the store's file is on disk by now, although the batch has no explicit save.
  EXPECT_EQ(answers[2], Json({{"ok", true}}));
  EXPECT_EQ(answers[3], Json({{"ok", "linux"}}));
  EXPECT_EQ(answers[4], Json({{"ok", "1.2.1"}}));
  EXPECT_EQ(answers[5], Json({{"ok", (home.path() / "tovra-maps").string()}}));
  // Four different refusals follow: a path out of scope, a command not granted, a URL out of scope
  // and an absent plugin.
  EXPECT_EQ(answers[6], Json({{"err", "forbidden path: /etc/hostname"}}));
  EXPECT_EQ(answers[7], Json({{"err", "Command plugin:fs|copy_file not allowed by ACL"}}));
  EXPECT_EQ(answers[8], Json({{"err", "url not allowed on the configured scope: https://evil.example/"}}));
  EXPECT_EQ(answers[9], Json({{"err", "plugin clipboard-manager not found"}}));
  EXPECT_EQ(answers[10], Json({{"ok", "1.2.1"}}));
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / "tovra-maps" / "tovra-cache.json").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tovra::test
