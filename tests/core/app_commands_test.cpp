/*
 * Runs application commands by name on an assembled app and compares their answers. The online
 * check talks to a local HTTP server whose behaviour the test steers through shared atomics, and
 * the window command drives a recording fake that is installed as the app's window host. The fake
 * keeps its calls in one list, so order and early stops can be compared exactly.
 */
#include <gtest/gtest.h>

#include "support/app_invoke.h"

#include <future>
#include <thread>

#include "main/app_commands.h"
#include "main/startup.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tovra::Json;
using tovra::Result;

namespace {

TEST(AppCommands, VersionAndDataDirectory) {
  tovra::test::ScopedDataHome home;
  auto app = tovra::main::assemble(tovra::main::default_settings());
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "get_app_version"), Json("1.2.1"));
  auto dir = tovra::test::invoke_and_wait(app, "get_data_directory");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, Json(home.data_dir().string()));
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "get_data_directory"), *dir);
}

TEST(AppCommands, OnlineStatusFollowsTheHealthAnswer) {
  // These are declared before the server, so they outlive the handler that refers to them.
  std::atomic<int> status{204};
  std::atomic<bool> silent{false}, stop{false};
  tovra::test::HttpServer server([&](const tovra::test::HttpRequest& req, tovra::test::HttpConnection& c) {
    if (silent) {
      while (!stop) std::this_thread::sleep_for(20ms);
      return;
    }
    // Another path gets 404, so a check sent to the wrong address would read as offline even while
    // the status is 200.
    c.respond(req.target == "/api/v1/health" ? status.load() : 404, "");
  });
  tovra::test::ScopedDataHome home;
  auto app = tovra::main::assemble({server.origin()});
  // The answer is online for the 2xx samples up to 299; the redirect 301 counts as offline, like
  // the errors.
  struct Case {
    int status;
    bool online;
  } cases[] = {{200, true}, {204, true}, {299, true}, {404, false}, {503, false}, {301, false}};
  for (const auto& c : cases) {
    status = c.status;
    EXPECT_EQ(*tovra::test::invoke_and_wait(app, "check_online_status"), Json(c.online)) << c.status;
  }
  EXPECT_EQ(server.requests().back().method, "HEAD");

  // The handler now holds the request without answering, so the command has to give up by itself,
  // within 30 seconds. Setting stop afterwards lets the handler leave its loop.
  silent = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "check_online_status"), Json(false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  stop = true;

  // Nothing listening at all.
  auto offline = tovra::main::assemble({"http://127.0.0.1:1"});
  EXPECT_EQ(*tovra::test::invoke_and_wait(offline, "check_online_status"), Json(false));
}

class FakeWindows : public tovra::WindowHost {
 public:
  std::vector<std::string> calls;
  std::set<std::string> labels{"main", "splashscreen"};
  std::string failing;
  bool has_window(std::string_view label) const override { return labels.count(std::string(label)) > 0; }
  // The call is noted before the failure is decided, so a failing operation still appears in the
  // list. The failure is chosen by operation name, whatever the window.
  Result<void> record(const char* op, std::string_view label) {
    calls.push_back(std::string(op) + ":" + std::string(label));
    if (failing == op) return tovra::fail(std::string(op) + " failed");
    return {};
  }
  Result<void> show(std::string_view l) override { return record("show", l); }
  Result<void> hide(std::string_view l) override { return record("hide", l); }
  Result<void> unminimize(std::string_view l) override { return record("unminimize", l); }
  Result<void> set_focus(std::string_view l) override { return record("focus", l); }
  Result<void> close(std::string_view l) override { return record("close", l); }
};

TEST(AppCommands, ShowMainWindowShowsFocusesThenClosesTheSplash) {
  auto app = tovra::main::assemble(tovra::main::default_settings());
  auto windows = std::make_shared<FakeWindows>();
  app->set_window_host(windows);
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "show_main_window"), Json(nullptr));
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"show:main", "focus:main", "close:splashscreen"}));

  windows->calls.clear();
  windows->labels = {"main"};  // the splash is gone: skipped without an error
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "show_main_window"), Json(nullptr));
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"show:main", "focus:main"}));

  windows->calls.clear();
  windows->labels = {"main", "splashscreen"};
  // A failed focus ends the command with that error: the splash exists here, yet no close is
  // recorded.
  windows->failing = "focus";
  EXPECT_EQ(tovra::test::invoke_and_wait(app, "show_main_window").error(), "focus failed");
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"show:main", "focus:main"}));
}

}  // namespace
