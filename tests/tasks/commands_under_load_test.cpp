// The real command table under load: stalled transfers, quitting in the middle of downloads,
// thread creation failing, commands that throw.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "main/command_table.h"
#include "main/startup.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tovra::Json;
using tovra::Result;

namespace fs = std::filesystem;

namespace {

// A port that takes connections (the kernel completes them) and never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::vector<fs::path> part_files(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().ends_with(".part")) found.push_back(it->path());
  return found;
}

using Answer = std::shared_future<Result<Json>>;

Answer start(const std::shared_ptr<tovra::App>& app, const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future().share();
  app->invoke(name, std::move(args), {}, [promise](Result<tovra::OrderedJson> r) {
    if (r)
      promise->set_value(Json(*r));
    else
      promise->set_value(tovra::fail(r.error()));
  });
  return future;
}

bool ready(const Answer& a, std::chrono::milliseconds wait = 0ms) {
  return a.wait_for(wait) == std::future_status::ready;
}

std::shared_ptr<tovra::App> program_app() {
  auto app = tovra::main::assemble(tovra::main::default_settings());
  tovra::main::setup_data_directory(*app);
  return app;
}

TEST(CommandsUnderLoad, StalledTransfersHoldNeitherTheShortCommandsNorMoreThanTheirLanes) {
  tovra::test::ScopedDataHome home;
  SilentListener silent;
  auto app = program_app();
  size_t before = open_descriptors();
  constexpr int kTransfers = 200;
  std::vector<Answer> downloads;
  for (int i = 0; i < kTransfers; ++i)
    downloads.push_back(
        start(app, "download_to_file",
              {{"url", silent.url("/f" + std::to_string(i))}, {"relativePath", "map-tiles/f" + std::to_string(i)}}));
  // The short commands answer while every transfer is stalled.
  auto version = start(app, "get_app_version", Json::object());
  auto progress = start(app, "get_download_progress", {{"downloadId", "x"}});
  ASSERT_TRUE(ready(version, 30s));
  ASSERT_TRUE(ready(progress, 30s));
  EXPECT_EQ(*version.get(), Json("1.2.1"));
  EXPECT_EQ(*progress.get(), Json(nullptr));
  size_t answered = 0;
  for (auto& d : downloads) answered += ready(d);
  EXPECT_EQ(answered, 0u) << "the transfers are stalled, not refused";
  // A bounded number of transfers hold connections and files; the rest wait without either.
  EXPECT_LE(open_descriptors(), before + 4 * tovra::Runtime::kTransferLanes + 8);

  // Quitting stops them all through their tokens.
  EXPECT_TRUE(app->shutdown(20s));
  for (auto& d : downloads) {
    ASSERT_TRUE(ready(d, 5s));
    auto r = d.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("stopped"), std::string::npos) << r.error();
  }
}

TEST(CommandsUnderLoad, QuittingDuringDownloadsLeavesNoTemporaryFile) {
  tovra::test::ScopedDataHome home;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Each answer sends its head and a first piece of the body, then holds the connection.
  tovra::test::HttpServer server([released](const tovra::test::HttpRequest&, tovra::test::HttpConnection& c) {
    c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(64 * 1024, 'x'));
    released.wait_for(60s);
    c.close();
  });
  auto app = program_app();
  std::vector<Answer> answers;
  for (int i = 0; i < 4; ++i)
    answers.push_back(start(app, "download_to_file",
                            {{"url", server.url("/m" + std::to_string(i))},
                             {"relativePath", "map-tiles/m" + std::to_string(i) + ".pmtiles"}}));
  answers.push_back(
      start(app, "download_region",
            {{"regionId", "r"}, {"dataType", "map"}, {"url", server.url("/pack.tar")}, {"expectedChecksum", ""}}));
  ASSERT_TRUE(ready(answers.back(), 30s));
  EXPECT_EQ(*answers.back().get(), Json("r_map"));
  answers.pop_back();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (part_files(home.data_dir()).size() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(part_files(home.data_dir()).size(), 5u) << "every transfer is writing its temporary file";

  EXPECT_TRUE(app->shutdown(20s));
  for (auto& a : answers) {
    ASSERT_TRUE(ready(a));
    EXPECT_FALSE(a.get());
  }
  EXPECT_TRUE(part_files(home.data_dir()).empty());
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(fs::exists(home.data_dir() / "map-tiles" / ("m" + std::to_string(i) + ".pmtiles")));
  EXPECT_FALSE(fs::exists(home.data_dir() / "map-tiles" / "pack.tar"));
  release.set_value();
}

// Commands of a small table that throw, on each lane.
void throws_runtime_error(tovra::Invocation) { throw std::runtime_error("boom"); }
void throws_something_else(tovra::Invocation) { throw 7; }
void answers_ok(tovra::Invocation inv) { inv.resolve("ok"); }

TEST(CommandsUnderLoad, WhatACommandThrowsIsItsErrorAnswer) {
  tovra::main::CommandTable table({{"sync_throws", tovra::CommandKind::Sync, throws_runtime_error},
                                   {"async_throws", tovra::CommandKind::Async, throws_runtime_error},
                                   {"transfer_throws", tovra::CommandKind::Transfer, throws_something_else},
                                   {"still_alive", tovra::CommandKind::Sync, answers_ok}});
  auto app = tovra::App::create({});
  app->set_command_handler([&table](tovra::Invocation inv) { return table.dispatch(std::move(inv)); });
  struct Case {
    const char* command;
    const char* error;
  };
  for (auto c : {Case{"sync_throws", "command sync_throws failed: boom"},
                 Case{"async_throws", "command async_throws failed: boom"},
                 Case{"transfer_throws", "command transfer_throws failed"}}) {
    auto r = start(app, c.command, Json::object()).get();
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(*start(app, "still_alive", Json::object()).get(), Json("ok"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Runs in a child process: 0 when every check held, otherwise the number of the failed one.
int thread_creation_fails_in_child() {
  tovra::test::ScopedDataHome home;
  // Without the data directory's set-up: its start-up clean-up runs on a thread of its own whose
  // mappings change while the limit below is measured, at times leaving room for one more thread.
  auto app = tovra::main::assemble(tovra::main::default_settings());
  auto answer_now = [&](const std::string& name, Json args) -> std::optional<Result<Json>> {
    auto a = start(app, name, std::move(args));
    if (!ready(a)) return std::nullopt;
    return a.get();
  };
  // No thread can be made now: a new thread's stack does not fit the address space left.
  rlimit limit{address_space_in_use() + (2u << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 1;
  auto async_answer = answer_now("get_download_progress", {{"downloadId", "x"}});
  auto sync_answer = answer_now("get_app_version", Json::object());
  auto transfer_answer = answer_now("download_to_file", {{"url", "http://127.0.0.1:1/x"}, {"relativePath", "x"}});
  limit.rlim_cur = RLIM_INFINITY;
  ::setrlimit(RLIMIT_AS, &limit);
  for (auto* a : {&async_answer, &sync_answer, &transfer_answer}) {
    if (!*a) return 2;  // not answered at once
    if (**a) return 3;  // answered as if it had run
    if ((**a).error().find("could not be started: failed to spawn a thread") == std::string::npos) return 4;
  }
  // The program lives on, and its thread counts did not stay raised.
  auto later = start(app, "get_download_progress", {{"downloadId", "x"}});
  if (!ready(later, 30s) || !later.get()) return 5;
  auto version = start(app, "get_app_version", Json::object());
  if (!ready(version, 30s) || *version.get() != Json("1.2.1")) return 6;
  if (!app->shutdown(30s)) return 7;
  return 0;
}

TEST(CommandsUnderLoad, ThreadCreationFailingIsTheCommandsErrorAnswer) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(thread_creation_fails_in_child());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

}  // namespace
