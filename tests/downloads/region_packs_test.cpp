// Region packs: the background download, its events, the digest test and the stored pack.
#include <openssl/sha.h>

#include <atomic>

#include "downloads/region_packs.h"
#include "fixture.h"
#include "support/app_invoke.h"

namespace tovra::test {
namespace {

using Event = RecordingEventSink::Event;

// Gives 64 lower-case digits. The width of two keeps leading zeros: a byte 0x0a must become "0a",
// or the text would be shorter and match no digest.
std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Keeps the order in which the events were recorded; tests rely on it when they take the first
// entry or the last two.
std::vector<Json> progress_of(const std::vector<Event>& events, const std::string& id) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.name == "download-progress" && e.payload["region_id"] == id) out.push_back(e.payload);
  return out;
}

// Returns the first error for this download, or nothing when there was none, and checks on the way
// that the payload has exactly two fields.
std::optional<std::string> error_of(const std::vector<Event>& events, const std::string& id) {
  for (const auto& e : events)
    if (e.name == "download-error" && e.payload["download_id"] == id) {
      EXPECT_EQ(e.payload.size(), 2u);
      return e.payload["error"].get<std::string>();
    }
  return std::nullopt;
}

TEST(RegionPackRules, ProgressGoesOutWhenAChunkCrossesA100KiBMark) {
  // 16 KiB chunks into 1 MiB: the seventh chunk is the first to cross, ten cross in all.
  std::vector<int> due;
  std::uint64_t total = 0;
  for (int chunk = 1; chunk <= 64; ++chunk) {
    total += 16384;
    // `total` already includes the chunk. After six chunks it is 98,304, still below 102,400; the
    // seventh brings 114,688 and crosses. 1 MiB contains ten full marks, hence ten events.
    if (downloads::progress_due(total, 16384)) due.push_back(chunk);
  }
  ASSERT_EQ(due.size(), 10u);
  EXPECT_EQ(due.front(), 7);
  EXPECT_TRUE(downloads::progress_due(300000, 102400)) << "a chunk of 100 KiB always crosses";
  // 204,800 lies exactly on the second mark, so this also shows that standing on a mark is not
  // enough; the chunk has to move the total across it.
  EXPECT_FALSE(downloads::progress_due(204800, 0)) << "an empty chunk never does";
}

TEST(RegionPackRules, ProgressFigures) {
  struct Case {
    std::uint64_t downloaded, total;
    double elapsed;
    double percent;
    std::uint64_t speed;
    std::optional<std::uint64_t> eta;
  };
  // Speed and estimate are both cut to whole numbers: 300 bytes in 2 s give 150 per second, and
  // the remaining 700 divided by 150 give 4. With 10 bytes in 4 s, 2.5 becomes 2 first, so 990 / 2
  // = 495. There is no estimate when the speed is 0, the total is unknown or nothing remains.
  std::vector<Case> cases = {
      {0, 1000, 0.0, 0.0, 0, std::nullopt},
      {50, 100, 1.0, 50.0, 50, 1},
      {300, 1000, 2.0, 30.0, 150, 4},
      {500, 0, 1.0, 0.0, 500, std::nullopt},  // no Content-Length
      {1000, 1000, 0.5, 100.0, 2000, std::nullopt},
      {10, 1000, 4.0, 1.0, 2, 495},
      {1, 1000, 10.0, 0.1, 0, std::nullopt},  // speed drops to 0: no estimate
  };
  for (const auto& c : cases) {
    auto p = downloads::progress_after("r_map", c.downloaded, c.total, c.elapsed);
    Json j = p.to_json();
    EXPECT_EQ(j["percent"].get<double>(), c.percent);
    EXPECT_EQ(j["speed_bytes_per_sec"], c.speed);
    // The field is present as null when there is no estimate, which keeps the record at seven
    // fields.
    EXPECT_EQ(j["eta_seconds"], c.eta ? Json(*c.eta) : Json(nullptr));
    EXPECT_EQ(j["status"], "Downloading");
    EXPECT_EQ(j.size(), 7u);
  }
}

// The name is whatever follows the last slash, query and fragment included. An address ending in a
// slash leaves nothing, and `download.tar` takes its place.
TEST(RegionPackRules, FileNameComesFromTheUrl) {
  EXPECT_EQ(downloads::pack_file_name("https://h/packs/ca.tar"), "ca.tar");
  EXPECT_EQ(downloads::pack_file_name("https://h/packs/"), "download.tar");
  EXPECT_EQ(downloads::pack_file_name("https://h/p/ca.tar?v=2#x"), "ca.tar?v=2#x");
  EXPECT_EQ(downloads::pack_file_name("plain"), "plain");
}

// Runs downloads against a local server whose paths each act out one kind of transfer. The command
// answers at once with an id, so the tests wait for the closing event of that id before they look
// at events or files. `serve` runs on the server's side while the test goes on, which is why the
// two flags are atomic.
class RegionPacks : public DownloadsTest {
 protected:
  void SetUp() override {
    DownloadsTest::SetUp();
    // Mixing in i >> 9 changes the pattern every 512 bytes and makes it repeat only after 128 KiB.
    // A lost, doubled or swapped 16 KiB chunk therefore alters the content and not merely the
    // length. The body must be complete before the server starts.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 131) ^ (i >> 9));
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& r, HttpConnection& c) { serve(r, c); });
  }
  void TearDown() override {
    // Set before the stop so that a handler still waiting in the stall branch leaves at its next
    // 10 ms step instead of holding on for up to 30 seconds.
    release_ = true;
    server_->stop();
  }

  void serve(const HttpRequest& r, HttpConnection& c) {
    // Drops the query, so `/packs/ca.tar?v=2` serves the same pack. Without a question mark find
    // gives npos and substr keeps the whole target.
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/packs/ca.tar" || path == "/packs/") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
      for (size_t at = 0; at < body_.size(); at += 16384) c.send_raw(body_.substr(at, 16384));
    } else if (path == "/packs/nolength.tar") {
      // With no length given, the end of the connection is the only sign that the body is
      // complete.
      c.send_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_);
      c.close();
    } else if (path == "/packs/dropped.tar") {
      // Promises the full 1 MiB but closes after 5,000 bytes, so the client can tell the body was
      // cut short.
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                 body_.substr(0, 5000));
      c.close();
    } else if (path == "/packs/stall.tar") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes");
      // Holds the connection with 11 of 1,000,000 bytes sent until the test sets `release_`. The
      // limit of 3,000 steps ends the wait even if a test never does.
      for (int i = 0; i < 3000 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c.close();
    } else if (path == "/packs/headfirst.tar") {
      // The head alone, the body only once the first event is out (or after ten seconds).
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // If the client held back its first event until body bytes came, each side would wait for
      // the other. The deadline breaks that: the body is sent anyway, the flag stays false and the
      // test fails instead of hanging.
      while (!event_before_body_ && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : events_->events())
          if (e.name == "download-progress" && e.payload["region_id"] == "head_map") event_before_body_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      c.send_raw("hello");
    } else {
      c.respond(404, "<html>no such pack</html>");
    }
  }

  // A successful answer is only the id, region and type joined by an underscore. It says nothing
  // about the transfer, whose failures arrive as events.
  Result<Json> start(const std::string& region, const std::string& type, const std::string& path,
                     const std::string& checksum) {
    return call(
        "download_region",
        {{"regionId", region}, {"dataType", type}, {"url", server_->url(path)}, {"expectedChecksum", checksum}});
  }

  std::string body_ = std::string(1 << 20, '\0');
  std::atomic<bool> release_{false};
  std::atomic<bool> event_before_body_{false};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(RegionPacks, ACompleteDownloadReportsEveryPhase) {
  auto id = start("california", "routing", "/packs/ca.tar", sha256_hex(body_));
  ASSERT_EQ(id, Json("california_routing"));
  auto events = wait_for_pack_end("california_routing");
  EXPECT_FALSE(error_of(events, "california_routing"));
  auto progress = progress_of(events, "california_routing");
  // Besides the four expected phases, this guards the unsigned subtractions below: `size() - 3` on
  // a shorter list could wrap to a huge number.
  ASSERT_GE(progress.size(), 4u);

  const std::uint64_t n = body_.size();
  EXPECT_EQ(progress.front(), (Json{{"region_id", "california_routing"},
                                    {"downloaded_bytes", 0},
                                    {"total_bytes", n},
                                    {"percent", 0.0},
                                    {"speed_bytes_per_sec", 0},
                                    {"eta_seconds", nullptr},
                                    {"status", "Downloading"}}));
  std::uint64_t last = 0;
  // Skips the opening event and the last two, which have fixed contents. Writing i + 2 < size
  // avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 2 < progress.size(); ++i) {
    const auto& p = progress[i];
    EXPECT_EQ(p["status"], "Downloading");
    std::uint64_t d = p["downloaded_bytes"];
    EXPECT_GT(d, last);
    last = d;
    EXPECT_DOUBLE_EQ(p["percent"].get<double>(), static_cast<double>(d) / static_cast<double>(n) * 100.0);
  }
  // For 1,048,576 bytes the bound is 10 + 1 = 11 events between the opening one and the closing
  // two.
  EXPECT_LE(progress.size() - 3, n / 102400 + 1) << "events are throttled by the 100 KiB rule";
  Json done{{"region_id", "california_routing"}, {"downloaded_bytes", n},  {"total_bytes", n},     {"percent", 100.0},
            {"speed_bytes_per_sec", 0},          {"eta_seconds", nullptr}, {"status", "Verifying"}};
  EXPECT_EQ(progress[progress.size() - 2], done);
  done["status"] = "Complete";
  EXPECT_EQ(progress.back(), done);

  EXPECT_EQ(read_file(data_dir() / "routing-tiles/ca.tar"), body_);
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
}

TEST_F(RegionPacks, WithoutContentLengthTheTotalIsZero) {
  auto id = start("ca", "map", "/packs/nolength.tar", "");
  ASSERT_TRUE(id);
  auto progress = progress_of(wait_for_pack_end("ca_map"), "ca_map");
  ASSERT_GE(progress.size(), 3u);
  for (size_t i = 0; i + 2 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["total_bytes"], 0);
    EXPECT_EQ(progress[i]["percent"].get<double>(), 0.0);
    EXPECT_EQ(progress[i]["eta_seconds"], Json(nullptr));
  }
  // The closing two events report the declared total as the downloaded amount, so both figures are
  // 0 here although the whole body arrived, while the percentage is still 100.
  for (size_t i = progress.size() - 2; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["downloaded_bytes"], 0);
    EXPECT_EQ(progress[i]["total_bytes"], 0);
    EXPECT_EQ(progress[i]["percent"].get<double>(), 100.0);
  }
  EXPECT_EQ(progress.back()["status"], "Complete");
  EXPECT_EQ(read_file(data_dir() / "map-tiles/nolength.tar"), body_);
}

// Each case puts an old pack exactly where the new one would be stored, then makes the download
// fail at a different stage: at the status, at the digest after a full transfer, or in the middle
// of the body.
TEST_F(RegionPacks, FailuresNeverReplaceAGoodPack) {
  struct Case {
    std::string name, path, checksum, error_prefix;
    std::string kept_file;  // the previous pack that must survive
  };
  std::string wrong = std::string(64, 'a');
  std::vector<Case> cases = {
      {"error page with digest", "/packs/missing.tar", sha256_hex(body_), "Request failed: HTTP 404", "missing.tar"},
      {"error page without digest", "/packs/missing.tar", "", "Request failed: HTTP 404", "missing.tar"},
      {"digest mismatch", "/packs/ca.tar", wrong,
       fmt::format("Checksum mismatch: expected {}, got {}", wrong, sha256_hex(body_)), "ca.tar"},
      {"dropped body", "/packs/dropped.tar", "", "Download error: ", "dropped.tar"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases use the id `tx_address`. An error left over from the previous case would satisfy
    // the wait below at once, before the new download had ended.
    events_->take();
    fs::path kept = data_dir() / "address-data" / tc.kept_file;
    write_file(kept, "GOOD OLD PACK");
    ASSERT_TRUE(start("tx", "address", tc.path, tc.checksum));
    auto events = wait_for_pack_end("tx_address");
    auto error = error_of(events, "tx_address");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(tc.error_prefix)) << *error;
    for (const auto& p : progress_of(events, "tx_address")) EXPECT_NE(p["status"], "Complete");
    EXPECT_EQ(read_file(kept), "GOOD OLD PACK");
    EXPECT_TRUE(temp_files_in(data_dir()).empty());
  }
}

// A bad address is found only in the background: the call still answers with an id, and the error
// follows as an event with no progress before it. A bad data type is refused by the call itself.
// Types are compared with case, so `Routing` is not `routing`.
TEST_F(RegionPacks, UnusableAddressesAndTypes) {
  auto id = start("x", "map", "", "");
  ASSERT_TRUE(id);
  ASSERT_TRUE(
      call("download_region",
           {{"regionId", "y"}, {"dataType", "map"}, {"url", "file:///etc/hostname"}, {"expectedChecksum", ""}}));
  for (std::string pack : {"x_map", "y_map"}) {
    auto events = wait_for_pack_end(pack);
    auto error = error_of(events, pack);
    ASSERT_TRUE(error) << pack;
    EXPECT_TRUE(error->starts_with("Request failed: ")) << *error;
    EXPECT_TRUE(progress_of(events, pack).empty());
  }
  // `hostname` is the name the file address would have given the pack, so its absence shows that
  // no local file was copied in.
  EXPECT_FALSE(fs::exists(data_dir() / "map-tiles/hostname"));

  auto bad_type = start("x", "Routing", "/packs/ca.tar", "");
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error(), "Invalid data type: Routing");
}

TEST_F(RegionPacks, NamesUpperCaseDigestsCancelAndProgress) {
  // Checks two rules in one download: a digest in capitals is accepted, and an address ending in a
  // slash is stored as `download.tar`.
  ASSERT_TRUE(start("a", "map", "/packs/", upper(sha256_hex(body_))));
  EXPECT_EQ(call("cancel_download", {{"downloadId", "a_map"}}), Json(nullptr));
  EXPECT_EQ(call("get_download_progress", {{"downloadId", "a_map"}}), Json(nullptr));
  auto events = wait_for_pack_end("a_map");
  EXPECT_FALSE(error_of(events, "a_map")) << "cancel does not stop a download";
  EXPECT_EQ(read_file(data_dir() / "map-tiles/download.tar"), body_);

  ASSERT_TRUE(start("b", "map", "/packs/ca.tar?v=2", ""));
  EXPECT_FALSE(error_of(wait_for_pack_end("b_map"), "b_map"));
  // The query is part of the stored name even though the server ignored it, so packs that differ
  // only in the query do not overwrite each other.
  EXPECT_EQ(read_file(data_dir() / "map-tiles/ca.tar?v=2"), body_);
}

TEST_F(RegionPacks, VerifyTestsThePackStoredForThatRegion) {
  ASSERT_TRUE(start("ca", "routing", "/packs/ca.tar", ""));
  ASSERT_FALSE(error_of(wait_for_pack_end("ca_routing"), "ca_routing"));
  // A different region whose name begins with the same letters must not be mistaken for it.
  write_file(data_dir() / "routing-tiles/ca-north.tar", "another region");
  write_file(data_dir() / "routing-tiles/ca", "a stray file");

  auto right = call("verify_region_checksum",
                    {{"regionId", "ca"}, {"dataType", "routing"}, {"expectedChecksum", upper(sha256_hex(body_))}});
  EXPECT_EQ(right, Json(true));
  auto wrong = call("verify_region_checksum",
                    {{"regionId", "ca"}, {"dataType", "routing"}, {"expectedChecksum", sha256_hex("other")}});
  EXPECT_EQ(wrong, Json(false));

  // `ca-north` has a file on disk but was never downloaded, so it counts as not found: the record
  // of a download decides, not a matching name.
  for (auto [region, type, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"ca-north", "routing", "Region file not found"},
                                                                      {"ca", "map", "Region file not found"},
                                                                      {"ca", "maps", "Invalid data type: maps"}}) {
    auto answer = call("verify_region_checksum", {{"regionId", region}, {"dataType", type}, {"expectedChecksum", ""}});
    ASSERT_FALSE(answer) << region;
    EXPECT_EQ(answer.error(), error);
  }

  // The same region of another data type has a record of its own.
  ASSERT_TRUE(start("ca", "map", "/packs/ca.tar", ""));
  ASSERT_FALSE(error_of(wait_for_pack_end("ca_map"), "ca_map"));
  EXPECT_EQ(call("verify_region_checksum",
                 {{"regionId", "ca"}, {"dataType", "map"}, {"expectedChecksum", sha256_hex(body_)}}),
            Json(true));
  // Asked again after the map download, because a record kept by region alone would now point to
  // the map pack or have lost the routing one.
  EXPECT_EQ(call("verify_region_checksum",
                 {{"regionId", "ca"}, {"dataType", "routing"}, {"expectedChecksum", sha256_hex(body_)}}),
            Json(true));

  // The record outlives the file, so verifying has to cope with a recorded pack that has vanished.
  // It gives the same error as for a region never downloaded.
  fs::remove(data_dir() / "routing-tiles/ca.tar");
  auto gone = call("verify_region_checksum", {{"regionId", "ca"}, {"dataType", "routing"}, {"expectedChecksum", ""}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Region file not found");
}

TEST_F(RegionPacks, TheFirstEventGoesOutAtTheResponseHead) {
  ASSERT_TRUE(start("head", "map", "/packs/headfirst.tar", ""));
  auto progress = progress_of(wait_for_pack_end("head_map"), "head_map");
  EXPECT_TRUE(event_before_body_) << "the first event waited for the body";
  // Makes sure there is an opening event besides Verifying and Complete, so that front() below is
  // not one of the closing two.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front()["status"], "Downloading");
  EXPECT_EQ(progress.front()["total_bytes"], 5);
  EXPECT_EQ(progress.back()["status"], "Complete");
  EXPECT_EQ(read_file(data_dir() / "map-tiles/headfirst.tar"), "hello");
}

TEST_F(RegionPacks, AStalledPackBlocksNothingElse) {
  ASSERT_TRUE(start("slow", "map", "/packs/stall.tar", ""));
  // Waiting for the first event ensures that the transfer is under way before the other calls are
  // made; otherwise they might finish before it began.
  wait_for_event([](const Event& e) { return e.name == "download-progress" && e.payload["region_id"] == "slow_map"; });
  // If the stalled transfer held a lock or the only worker, a call would get no answer until the
  // server let go.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(call("get_disk_usage"));
  // Lets the handler close the connection far short of the promised length, which must end the
  // download with an error and not as a complete pack.
  release_ = true;
  auto error = error_of(wait_for_pack_end("slow_map"), "slow_map");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Download error: ")) << *error;
}

}  // namespace
}  // namespace tovra::test

namespace tovra::test {
namespace {

TEST(RegionPackRules, RecordsAreWrittenInTheOrderOfTheirFields) {
  downloads::DownloadProgress progress = downloads::progress_after("r_map", 10, 100, 1.0);
  std::vector<std::string> keys;
  auto json = progress.to_json();
  // Iterates in the object's own order. A JSON object that sorts its keys would put
  // `downloaded_bytes` first and fail here.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"region_id", "downloaded_bytes", "total_bytes", "percent",
                                            "speed_bytes_per_sec", "eta_seconds", "status"}));

  ScopedDataHome home;
  auto app = tovra::main::assemble(tovra::main::default_settings());
  auto usage = invoke_ordered(app, "get_disk_usage");
  ASSERT_TRUE(usage) << usage.error();
  // Compares the text rather than parsed values, because equality of parsed objects can ignore the
  // order of the fields. The figures are all 0 here, where the set-up step has not been run.
  EXPECT_EQ(usage->dump(), R"({"total_bytes":0,"used_bytes":0,"available_bytes":0,"tovra_data_bytes":0})");
}

}  // namespace
}  // namespace tovra::test
