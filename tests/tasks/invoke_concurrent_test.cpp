// tovra-invoke --concurrent: invocations go out as they are read, answers come back as they are
// ready, each carrying its invocation's "id".
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <map>

#include "support/http_server.h"
#include "support/invoke_tool.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tovra::Json;
using tovra::test::invocation;

namespace {

// The invocation is taken by value, so the caller's object stays as it was and an "id" already
// there is replaced. The id may be any JSON value: the tests below pass a string, numbers and
// objects.
Json with_id(Json inv, Json id) {
  inv["id"] = std::move(id);
  return inv;
}

TEST(InvokeConcurrent, ALaterInvocationNeedNotWaitForAnEarlierOne) {
  tovra::test::TempDir home;
  std::promise<void> second_seen;
  auto seen = second_seen.get_future().share();
  // The first file is answered only once the second one has been asked for.
  tovra::test::HttpServer server(
      [&second_seen, seen](const tovra::test::HttpRequest& req, tovra::test::HttpConnection& c) {
        // The promise can be set only once, so this branch relies on /second being requested a
        // single time; another set_value would throw.
        if (req.target == "/second") {
          second_seen.set_value();
          c.respond(200, "2");
        } else {
          // The 20 second bound turns a tool that works one at a time into a 503 and a failed
          // check, instead of a test that hangs.
          bool overlapped = seen.wait_for(20s) == std::future_status::ready;
          c.respond(overlapped ? 200 : 503, "1");
        }
      });
  std::vector<Json> lines = {
      with_id(invocation("download_to_file", {{"url", server.url("/first")}, {"relativePath", "a.bin"}}), "first"),
      with_id(invocation("download_to_file", {{"url", server.url("/second")}, {"relativePath", "b.bin"}}), 2),
  };
  // Fifty quick commands whose ids are objects, {"n":0} to {"n":49}. With two downloads and two
  // malformed lines that makes 54 lines, and each must get an answer.
  for (int i = 0; i < 50; ++i) lines.push_back(with_id(invocation("get_app_version"), Json{{"n", i}}));
  lines.push_back(Json("not an invocation"));
  lines.push_back(with_id(Json{{"args", Json::object()}}, 99));
  auto run = tovra::test::run_invoke(home.path(), lines, {"--concurrent"});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), lines.size()) << run.stderr_text;
  std::map<std::string, Json> by_id;
  for (const auto& a : answers) {
    if (!a.contains("id")) continue;
    // Answers may arrive in any order, so they are looked up by the id's serialized text. The
    // string "first" therefore has the key "\"first\"" with its quotes, while the number 2 has the
    // key "2".
    by_id[a["id"].dump()] = a;
  }
  // The first file's server answered only after the second file had been asked for.
  EXPECT_EQ(by_id["\"first\""], (Json{{"id", "first"}, {"ok", 1}}));
  EXPECT_EQ(by_id["2"], (Json{{"id", 2}, {"ok", 1}}));
  for (int i = 0; i < 50; ++i) {
    Json id{{"n", i}};
    EXPECT_EQ(by_id[id.dump()], (Json{{"id", id}, {"ok", "1.2.1"}}));
  }
  // This line is an object without a command, so it fails, but its id can still be read and
  // echoed.
  EXPECT_TRUE(by_id["99"].contains("err"));
  // 54 answers less 53 distinct ids leaves 1. Two answers sharing an id would collapse into one
  // map entry and make the difference larger.
  EXPECT_EQ(answers.size() - by_id.size(), 1u) << "the line that is no object has no id to echo";
}

TEST(InvokeConcurrent, OneAtATimeTheIdIsEchoedToo) {
  tovra::test::TempDir home;
  // Without --concurrent the answers are checked by position. The second invocation has no id, and
  // its answer must not gain one.
  auto run =
      tovra::test::run_invoke(home.path(), {with_id(invocation("get_app_version"), 1), invocation("nope_command")});
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 2u) << run.stderr_text;
  EXPECT_EQ(answers[0], (Json{{"id", 1}, {"ok", "1.2.1"}}));
  EXPECT_EQ(answers[1], (Json{{"err", "Command nope_command not found"}}));
}

}  // namespace
