/*
 * Feeds JSON invocations to the command-line tool and compares its answers by position, each an
 * object with the result under "ok" or a message under "err".
 */
#include <gtest/gtest.h>

#include "support/invoke_tool.h"
#include "support/temp_dir.h"

using tovra::Json;
using tovra::test::invocation;

TEST(InvokeTool, AnswersEachLineInOrder) {
  tovra::test::TempDir home;
  auto run = tovra::test::run_invoke(home.path(),
                                     {invocation("get_app_version"), invocation("nope_command"),
                                      invocation("get_data_directory"), invocation("check_online_status")},
                                     {"--service-origin", "http://127.0.0.1:1"});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 4u) << run.stderr_text;
  EXPECT_EQ(answers[0], (Json{{"ok", "1.2.1"}}));
  // An unknown command gives an error in its own place; the later commands are still answered and
  // the exit code stays 0.
  EXPECT_EQ(answers[1], (Json{{"err", "Command nope_command not found"}}));
  EXPECT_EQ(answers[2], (Json{{"ok", (home.path() / "tovra-maps").string()}}));
  // Being offline is a normal result, so it arrives as false under "ok" and not as an error.
  EXPECT_EQ(answers[3], (Json{{"ok", false}}));
  // The set-up step laid out the data directory.
  for (const char* folder : {"routing-tiles", "address-data", "map-tiles", "offline-styles", "poi-data"})
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "tovra-maps" / folder)) << folder;
}

TEST(InvokeTool, RejectsMalformedLinesAndGoesOn) {
  tovra::test::TempDir home;
  tovra::test::TempDir io;
  auto run = tovra::test::run_invoke(
      home.path(), {Json("not an object"), Json{{"args", Json::object()}}, invocation("get_app_version")});
  auto answers = run.answers();
  // The string and the object without a command name get an answer too, so three inputs give three
  // answers and positions still match.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].contains("err"));
  EXPECT_TRUE(answers[1].contains("err"));
  EXPECT_EQ(answers[2], (Json{{"ok", "1.2.1"}}));
}
