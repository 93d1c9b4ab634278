// get_available_downloads against a loopback stand-in for the maker's service, and get_disk_usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>

#include "fixture.h"

namespace tovra::test {
namespace {

// Serves canned catalogue replies from a local HTTP server and checks what the command makes of
// them, then builds small file trees and checks the reported disk usage. fetch_with sets up a new
// server and points the app at it on every call, so cases do not affect each other. This pack is a
// complete, valid one that the entry test extends and expects back. The stall test bypasses
// fetch_with and builds two apps of its own, so that both waits run at once.
const Json kPack = {{"url", "https://data.example/ca-routing.tar"},
                    {"size_bytes", 123456789},
                    {"checksum_sha256", std::string(64, 'e')},
                    {"last_updated", "2026-01-02T03:04:05Z"}};

class Catalogue : public DownloadsTest {
 protected:
  // The service answers `status` with `body` on the catalogue path.
  Result<Json> fetch_with(int status, const std::string& body) {
    HttpServer server([&](const HttpRequest& r, HttpConnection& c) {
      // A wrong method or path gets a 404, which the command reports as an error, so a changed
      // request shows up in the tests that expect success.
      if (r.method == "GET" && r.target == "/api/v1/desktop/downloads")
        c.respond(status, body);
      else
        c.respond(404, "wrong path");
    });
    // The server has to be running first, because its origin goes into the settings.
    start_app(AppSettings{server.origin()});
    auto answer = call("get_available_downloads");
    // One call makes one request, also after an error status: nothing is retried.
    EXPECT_EQ(server.requests().size(), 1u);
    return answer;
  }
};

TEST_F(Catalogue, EntriesAreWrittenOutWithExactlyTheirKeys) {
  // address_data is absent and map_tiles is null; both have to come out as null. Unknown keys
  // disappear at both levels, `extra` in the entry and `mirror` in the pack.
  Json entry = {{"region_id", "ca"},      {"name", "California"}, {"description", "Golden"},
                {"routing_tiles", kPack}, {"map_tiles", nullptr}, {"extra", "dropped"}};
  Json pack_with_extra = kPack;
  pack_with_extra["mirror"] = "dropped too";
  entry["routing_tiles"] = pack_with_extra;
  auto answer = fetch_with(200, Json::array({entry}).dump());
  ASSERT_TRUE(answer) << answer.error();
  Json expected = Json::array({{{"region_id", "ca"},
                                {"name", "California"},
                                {"description", "Golden"},
                                {"routing_tiles", kPack},
                                {"address_data", nullptr},
                                {"map_tiles", nullptr}}});
  EXPECT_EQ(*answer, expected);

  auto empty = fetch_with(200, "[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::array());
}

// One bad entry spoils the list: no valid entries are passed on without it.
TEST_F(Catalogue, BadAnswersAreReportedWhole) {
  Json good = {{"region_id", "ca"}, {"name", "n"}, {"description", "d"}};
  // Puts a valid entry in front of one with the changed key, so a check of the first entry alone
  // would not be enough.
  auto with = [&](const std::string& key, Json value) {
    Json e = good;
    e[key] = std::move(value);
    return Json::array({good, e}).dump();
  };
  Json no_description = {{"region_id", "tx"}, {"name", "Texas"}};
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // The status cases send a valid empty list, so their error can only come from the status. The
  // duplicate key is written as raw text because a Json object cannot hold the same key twice.
  std::vector<Case> cases = {
      {"500", 500, "[]", "Server returned error: 500 Internal Server Error"},
      {"404", 404, "[]", "Server returned error: 404 Not Found"},
      {"missing description", 200, Json::array({good, no_description}).dump(), "Failed to parse downloads list: "},
      {"negative size", 200,
       with("map_tiles", Json{{"url", "u"}, {"size_bytes", -1}, {"checksum_sha256", "c"}, {"last_updated", "t"}}),
       "Failed to parse downloads list: "},
      {"fractional size", 200,
       with("map_tiles", Json{{"url", "u"}, {"size_bytes", 1.5}, {"checksum_sha256", "c"}, {"last_updated", "t"}}),
       "Failed to parse downloads list: "},
      {"pack without checksum", 200, with("address_data", Json{{"url", "u"}, {"size_bytes", 1}, {"last_updated", "t"}}),
       "Failed to parse downloads list: "},
      {"duplicate key", 200, R"([{"region_id":"a","name":"n","name":"m","description":"d"}])",
       "Failed to parse downloads list: "},
      {"not an array", 200, R"({"region_id":"a"})", "Failed to parse downloads list: "},
      {"not json", 200, "<html>", "Failed to parse downloads list: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto answer = fetch_with(tc.status, tc.body);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(tc.error)) << answer.error();
  }
}

TEST_F(Catalogue, UnreachableAndStalledServices) {
  std::string closed_origin;
  {
    // Its scope ends before the app starts, which leaves an origin nobody answers on.
    HttpServer gone([](const HttpRequest&, HttpConnection&) {});
    closed_origin = gone.origin();
  }
  start_app(AppSettings{closed_origin});
  auto refused = call("get_available_downloads");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to fetch downloads list: ")) << refused.error();

  // A service that stops talking is given up after 30 seconds, before or during the body.
  std::atomic<bool> release{false};
  // Under /during the client gets the status line and one byte of the 100 promised; otherwise it
  // gets nothing at all.
  HttpServer stalled([&](const HttpRequest& r, HttpConnection& c) {
    if (r.target.starts_with("/during")) c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
    // At most 6000 waits of 10 milliseconds, a minute in all, which is well past the 30 seconds
    // the app should wait.
    for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto app_before = main::assemble(AppSettings{stalled.origin() + "/before"});
  auto app_during = main::assemble(AppSettings{stalled.origin() + "/during"});
  // Waits for the callback on a thread of its own, so the two calls overlap and the test takes
  // about one timeout instead of two. The promise lives on that thread's stack, and f.get() keeps
  // it there until the callback has set it.
  auto ask = [](std::shared_ptr<App> app) {
    return std::async(std::launch::async, [app] {
      std::promise<Result<Json>> p;
      auto f = p.get_future();
      app->invoke("get_available_downloads", Json::object(), {}, [&p](Result<Json> r) { p.set_value(std::move(r)); });
      return f.get();
    });
  };
  auto before = ask(app_before);
  auto during = ask(app_during);
  auto before_answer = before.get();
  auto during_answer = during.get();
  // Set before the assertions, because a failed one returns at once and would leave the handlers
  // sleeping.
  release = true;
  ASSERT_FALSE(before_answer);
  EXPECT_TRUE(before_answer.error().starts_with("Failed to fetch downloads list: ")) << before_answer.error();
  // The headers had arrived, so the failure now belongs to reading the list and not to fetching
  // it.
  ASSERT_FALSE(during_answer);
  EXPECT_TRUE(during_answer.error().starts_with("Failed to parse downloads list: ")) << during_answer.error();
}

class DiskUsage : public DownloadsTest {};

TEST_F(DiskUsage, CountsRegularFilesBelowTheDataDirectory) {
  auto empty = call("get_disk_usage");
  ASSERT_TRUE(empty);
  // The three disk-wide figures are zero here and also below, once there is data; only
  // tovra_data_bytes is measured.
  EXPECT_EQ(*empty, (Json{{"total_bytes", 0}, {"used_bytes", 0}, {"available_bytes", 0}, {"tovra_data_bytes", 0}}));

  write_file(data_dir() / "map-tiles/a/one.bin", std::string(1000, 'x'));
  write_file(data_dir() / "routing-tiles/b/c/two.bin", std::string(24, 'y'));
  TempDir outside;
  // 50000 bytes reachable only through a file link and a folder link. Following either would show
  // clearly in the sum.
  write_file(outside.path() / "big.bin", std::string(50000, 'z'));
  fs::create_symlink(outside.path() / "big.bin", data_dir() / "map-tiles/link.bin");
  fs::create_directory_symlink(outside.path(), data_dir() / "linked-folder");
  ::mkfifo((data_dir() / "pipe").c_str(), 0600);
  auto usage = call("get_disk_usage");
  ASSERT_TRUE(usage);
  // 1000 + 24 = 1024: the links and the pipe add nothing.
  EXPECT_EQ(*usage, (Json{{"total_bytes", 0}, {"used_bytes", 0}, {"available_bytes", 0}, {"tovra_data_bytes", 1024}}));
}

TEST_F(DiskUsage, AFolderThatCannotBeListedMakesTheSizeZero) {
  write_file(data_dir() / "map-tiles/one.bin", std::string(1000, 'x'));
  // A folder nested beyond the longest path the system accepts cannot be listed by its path, even
  // by root: the walk fails there and no partial sum is given.
  int fd = ::open(data_dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string name(200, 'd');
  // 25 names of 200 characters and their slashes make 5025 characters, more than the 4096 Linux
  // accepts in one path. Each folder is made and opened relative to its parent's descriptor, since
  // a full path would be refused here too.
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  auto usage = call("get_disk_usage");
  ASSERT_TRUE(usage);
  // The 1000 bytes of one.bin are not reported on their own.
  EXPECT_EQ((*usage)["tovra_data_bytes"], 0);
  // Removal by full path would meet the same length limit, so rm clears the tree before the
  // fixture's own cleanup.
  EXPECT_EQ(std::system(("rm -rf " + (data_dir() / name).string()).c_str()), 0);
}

}  // namespace
}  // namespace tovra::test
