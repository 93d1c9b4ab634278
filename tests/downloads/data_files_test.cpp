// download_to_file, write_data_file and delete_data_file through the real command table, with a
// loopback server standing in for the data hosts.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "fixture.h"

namespace tovra::test {
namespace {

using Handler = HttpServer::Handler;

// Runs the download, write and delete commands on a data folder in a temporary home and checks
// both the answer and the disk. Each download case brings its own server handler, which scripts
// the reply down to dropped connections; chunked builds the raw replies where the framing matters.
// Where a failure is expected, an older file is often put in place first, so the test can tell
// that it was left alone and that no temporary file stays behind.
std::string chunked(const std::vector<std::string>& pieces, bool terminate = true) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Each piece is preceded by its length in hexadecimal: `PMTiles ` has 8 bytes and gives 8,
  // `first piece` has 11 and gives b. An empty piece would give 0, which already means the end of
  // the body.
  for (const auto& p : pieces) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  // Without this zero chunk the receiver can tell that the body was cut off.
  if (terminate) out += "0\r\n\r\n";
  return out;
}

// A value in `body` means the download has to succeed with that content; without one it has to
// fail with error_prefix.
struct DownloadCase {
  std::string name;
  Handler handler;
  std::optional<std::string> body;  // expected file content on success
  std::string error_prefix;         // expected error otherwise
};

class DataFiles : public DownloadsTest {};

TEST_F(DataFiles, DownloadToFileFollowsTheServersAnswer) {
  // The control bytes show that the body is stored as it comes and not treated as text. It is 16
  // bytes long, which is also the number the command answers with.
  const std::string body = "PMTiles body \x01\x02\x03";
  // The handlers that capture do so by reference, so `body` has to outlive the loop below.
  std::vector<DownloadCase> cases = {
      {"plain 200", [&](const HttpRequest&, HttpConnection& c) { c.respond(200, body); }, body, ""},
      {"empty 200", [](const HttpRequest&, HttpConnection& c) { c.respond(200, ""); }, std::string(), ""},
      {"no content-length",
       [&](const HttpRequest&, HttpConnection& c) {
         // With neither a length nor chunks, the closed connection is what ends the body, so here
         // it means success.
         c.send_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
         c.close();
       },
       body, ""},
      {"chunked",
       [&](const HttpRequest&, HttpConnection& c) {
         c.send_raw(chunked({"PMTiles ", "body \x01\x02\x03"}));
       },
       body, ""},
      {"slow pieces",
       [&](const HttpRequest&, HttpConnection& c) {
         // The full length is announced at once but the bytes come one by one, so the download has
         // to put many small reads together.
         c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
         for (char ch : body) {
           c.send_raw(std::string(1, ch));
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
       },
       body, ""},
      {"redirect",
       [&](const HttpRequest& r, HttpConnection& c) {
         // Only the first address redirects; the second request, for /moved, gets the body.
         if (r.target == "/file")
           c.respond(302, "", {{"Location", "/moved"}});
         else
           c.respond(200, body);
       },
       body, ""},
      {"404", [](const HttpRequest&, HttpConnection& c) { c.respond(404, "not here"); }, std::nullopt, "HTTP 404"},
      {"500", [](const HttpRequest&, HttpConnection& c) { c.respond(500, "oops"); }, std::nullopt, "HTTP 500"},
      {"dropped body",
       [](const HttpRequest&, HttpConnection& c) {
         // 13 bytes arrive of the 100000 announced, so this close is an error, unlike in the case
         // without a length.
         c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nonly a little");
         c.close();
       },
       std::nullopt, "Stream error: "},
      {"dropped chunked body",
       [](const HttpRequest&, HttpConnection& c) {
         c.send_raw(chunked({"first piece"}, false));
         c.close();
       },
       std::nullopt, "Stream error: "},
      {"redirect to a file url",
       [](const HttpRequest&, HttpConnection& c) {
         // The limit to http and https also holds for the target of a redirect. The call fails as
         // a request, not with the 302 status.
         c.respond(302, "", {{"Location", "file:///etc/hostname"}});
       },
       std::nullopt, "HTTP request failed: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpServer server(tc.handler);
    fs::path target = data_dir() / "map-tiles" / "region.pmtiles";
    // Put back for each case, so a success has to replace it and a failure has to leave it.
    write_file(target, "OLD CONTENT");
    auto answer =
        call("download_to_file", {{"url", server.url("/file")}, {"relativePath", "map-tiles/region.pmtiles"}});
    if (tc.body) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, Json(tc.body->size()));
      EXPECT_EQ(read_file(target), *tc.body);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(tc.error_prefix)) << answer.error();
      EXPECT_EQ(read_file(target), "OLD CONTENT") << "a failed download must leave the previous file";
    }
    // Holds after success and failure alike.
    EXPECT_TRUE(temp_files_in(data_dir()).empty());
  }
}

TEST_F(DataFiles, DownloadCreatesMissingFoldersAndNeedsAServer) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "{}"); });
  auto ok = call("download_to_file",
                 {{"url", server.url("/m.json")}, {"relativePath", "routing-tiles/_manifests/new/m.json"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(data_dir() / "routing-tiles/_manifests/new/m.json"), "{}");

  std::string closed_origin;
  {
    // Stopped at the end of this block, so the request below finds nobody listening.
    HttpServer gone([](const HttpRequest&, HttpConnection&) {});
    closed_origin = gone.origin();
  }
  auto refused = call("download_to_file", {{"url", closed_origin + "/x"}, {"relativePath", "poi-data/sub/x.bin"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();
  EXPECT_TRUE(fs::is_directory(data_dir() / "poi-data/sub")) << "folders are made before the request";
  EXPECT_FALSE(fs::exists(data_dir() / "poi-data/sub/x.bin"));
}

TEST_F(DataFiles, FilesystemFailuresAreReported) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "payload"); });
  // A file where the path needs a folder, which makes creating the parent folder fail for both
  // commands.
  write_file(data_dir() / "map-tiles/plain.bin", "a file, not a folder");
  auto download = call("download_to_file", {{"url", server.url("/x")}, {"relativePath", "map-tiles/plain.bin/x"}});
  ASSERT_FALSE(download);
  EXPECT_TRUE(download.error().starts_with("Failed to create directory: ")) << download.error();
  auto write = call("write_data_file", {{"relativePath", "map-tiles/plain.bin/x"}, {"data", {1}}});
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("Failed to create directory: ")) << write.error();

  // The folder is not empty, and its inner folder shows afterwards that it was not replaced or
  // cleared.
  fs::create_directories(data_dir() / "map-tiles/folder.bin/inner");
  auto onto_folder = call("download_to_file", {{"url", server.url("/x")}, {"relativePath", "map-tiles/folder.bin"}});
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with("Failed to create file: ")) << onto_folder.error();
  EXPECT_TRUE(fs::is_directory(data_dir() / "map-tiles/folder.bin/inner"));
  auto write_folder = call("write_data_file", {{"relativePath", "map-tiles/folder.bin"}, {"data", {1}}});
  ASSERT_FALSE(write_folder);
  // Error 21 is what Linux reports when a folder is opened or replaced as if it were a file.
  EXPECT_EQ(write_folder.error(), "Failed to create file: Is a directory (os error 21)");
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
}

TEST_F(DataFiles, OnlyHttpAndHttpsAreFetched) {
  // A real, readable file, so the file address would deliver something if that scheme were
  // accepted.
  write_file(home_.home() / "secret.txt", "private");
  for (std::string url : {"file://" + (home_.home() / "secret.txt").string(), std::string("ftp://127.0.0.1/x"),
                          std::string("gopher://127.0.0.1/x"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto answer = call("download_to_file", {{"url", url}, {"relativePath", "map-tiles/copy.txt"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("HTTP request failed: ")) << answer.error();
    EXPECT_FALSE(fs::exists(data_dir() / "map-tiles/copy.txt"));
  }
}

TEST_F(DataFiles, PathsOutsideTheDataDirectoryAreRefused) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "payload"); });
  // The list covers climbing, absolute and empty paths. `map-tiles/../../escape.txt` goes one
  // level down and two up, so it ends beside the data directory, and `a/..` names the data
  // directory itself.
  for (std::string path : {"../escape.txt", "/tmp/escape.txt", "", "map-tiles/../../escape.txt", "..", "a/.."}) {
    SCOPED_TRACE(path);
    auto download = call("download_to_file", {{"url", server.url("/x")}, {"relativePath", path}});
    auto write = call("write_data_file", {{"relativePath", path}, {"data", {1, 2, 3}}});
    auto remove = call("delete_data_file", {{"relativePath", path}});
    // All three commands refuse a path with the same error.
    for (auto* r : {&download, &write, &remove}) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().starts_with("Invalid path: ")) << r->error();
    }
  }
  EXPECT_FALSE(fs::exists(home_.home() / "escape.txt"));
  EXPECT_TRUE(server.requests().empty()) << "a refused path is refused before the request";
  // The paths that mean the data directory itself must not have deleted it.
  EXPECT_TRUE(fs::is_directory(data_dir()));
}

TEST_F(DataFiles, ConcurrentDownloadsToOneTargetNeverInterleave) {
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  HttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    const std::string& body = r.target == "/a" ? a : b;
    c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // 16 pieces of 64 KiB with a pause after each spread a body over at least 32 milliseconds,
    // which gives the two transfers time to overlap.
    for (size_t at = 0; at < body.size(); at += 64 * 1024) {
      c.send_raw(body.substr(at, 64 * 1024));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Runs on its own thread while the test thread makes the second call.
  auto first = std::async(std::launch::async, [&] {
    return call("download_to_file", {{"url", server.url("/a")}, {"relativePath", "map-tiles/same.bin"}});
  });
  auto second = call("download_to_file", {{"url", server.url("/b")}, {"relativePath", "map-tiles/same.bin"}});
  ASSERT_TRUE(second) << second.error();
  // Both downloads have to be over before the file is read. Either may finish last, so either body
  // is accepted.
  ASSERT_TRUE(first.get());
  std::string content = read_file(data_dir() / "map-tiles/same.bin");
  EXPECT_TRUE(content == a || content == b) << "the file must be one whole body";
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
}

TEST_F(DataFiles, WriteDataFileWritesTheGivenBytes) {
  struct Case {
    Json data;
    std::optional<std::string> content;
    std::string error;
  };
  // The accepted bytes are the edges of the range, 0 and 255, and both sides of 127. The expected
  // string is given its length of 5 because it starts with a zero byte, which would otherwise end
  // it. In [1, 256] the first number is valid, yet nothing may be written.
  std::vector<Case> cases = {
      {Json::array({0, 1, 127, 128, 255}), std::string("\x00\x01\x7f\x80\xff", 5), ""},
      {Json::array(), std::string(), ""},
      {Json::array({1, 256}), std::nullopt,
       "invalid args `data` for command `write_data_file`: invalid value: integer `256`, expected u8"},
      {Json::array({-1}), std::nullopt,
       "invalid args `data` for command `write_data_file`: invalid value: integer `-1`, expected u8"},
      {"text", std::nullopt,
       "invalid args `data` for command `write_data_file`: invalid type: string \"text\", expected a sequence"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data.dump());
    fs::path target = data_dir() / "offline-styles/deep/style.json";
    // Also creates the folders, and gives each case an old content that a refused call has to
    // leave in place.
    write_file(target, "previous");
    auto answer = call("write_data_file", {{"relativePath", "offline-styles/deep/style.json"}, {"data", tc.data}});
    if (tc.content) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, Json(nullptr));
      EXPECT_EQ(read_file(target), *tc.content);
    } else {
      ASSERT_FALSE(answer);
      // Compared in full: the text names the argument, the command and the offending value.
      EXPECT_EQ(answer.error(), tc.error);
      EXPECT_EQ(read_file(target), "previous") << "bad input touches nothing";
    }
  }
}

TEST_F(DataFiles, DeleteDataFileRemovesFilesAndLinksOnly) {
  // A file that was never there counts as deleted.
  EXPECT_EQ(call("delete_data_file", {{"relativePath", "map-tiles/never-was.pmtiles"}}), Json(nullptr));

  write_file(data_dir() / "map-tiles/old.pmtiles", "x");
  EXPECT_EQ(call("delete_data_file", {{"relativePath", "map-tiles/old.pmtiles"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(data_dir() / "map-tiles/old.pmtiles"));

  // Refused even though the folder is empty.
  fs::create_directories(data_dir() / "map-tiles/folder");
  auto folder = call("delete_data_file", {{"relativePath", "map-tiles/folder"}});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Failed to delete file: ")) << folder.error();
  EXPECT_TRUE(fs::is_directory(data_dir() / "map-tiles/folder"));

  write_file(home_.home() / "outside.txt", "keep me");
  // The link is deleted and the file it points to, outside the data directory, stays.
  fs::create_symlink(home_.home() / "outside.txt", data_dir() / "map-tiles/link");
  EXPECT_EQ(call("delete_data_file", {{"relativePath", "map-tiles/link"}}), Json(nullptr));
  EXPECT_FALSE(fs::is_symlink(data_dir() / "map-tiles/link"));
  EXPECT_EQ(read_file(home_.home() / "outside.txt"), "keep me");
}

}  // namespace
}  // namespace tovra::test
