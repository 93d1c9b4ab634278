// The commands through the real tovra-invoke binary: the command table carries all thirteen.
#include "fixture.h"
#include "support/invoke_tool.h"

namespace tovra::test {
namespace {

// Runs a list of commands in one process of the real tool and compares the answers by position, so
// an invocation added in the middle shifts every index below it. The order also carries state: the
// disk usage is asked after one command stored 5 bytes and another 3, and before the delete, which
// gives 8. There are fourteen invocations for thirteen commands because `download_to_file` comes
// twice, the second time without a required argument.
TEST(DownloadsThroughTovraInvoke, TheCommandTableAnswersEachCommand) {
  TempDir home;
  HttpServer server([](const HttpRequest& r, HttpConnection& c) {
    if (r.target == "/api/v1/desktop/downloads")
      c.respond(200, "[]");
    else
      c.respond(200, "hello");
  });
  // Several entries are meant to fail or find nothing. The server answers `/z` with the text
  // "hello", which is stored as `z.zip` and then refused as an archive, while `none.zip` and
  // `none.tar` do not exist at all.
  auto run = run_invoke(
      home.path(),
      {
          invocation("download_to_file", {{"url", server.url("/f")}, {"relativePath", "map-tiles/f.bin"}}),
          invocation("write_data_file", {{"relativePath", "poi-data/p.bin"}, {"data", {1, 2, 3}}}),
          invocation("get_disk_usage"),
          invocation("delete_data_file", {{"relativePath", "poi-data/p.bin"}}),
          invocation("unzip_db", {{"zipRelativePath", "none.zip"}, {"destRelativePath", "search-db/x.db"}}),
          invocation("ensure_db_from_zip",
                     {{"url", server.url("/z")}, {"zipRelativePath", "z.zip"}, {"destRelativePath", "search-db/x.db"}}),
          invocation("verify_region_checksum", {{"regionId", "r"}, {"dataType", "map"}, {"expectedChecksum", ""}}),
          invocation("cancel_download", {{"downloadId", "r_map"}}),
          invocation("get_download_progress", {{"downloadId", "r_map"}}),
          invocation("delete_region", {{"regionId", "r"}, {"dataType", "map"}}),
          invocation("extract_archive", {{"archivePath", (home.path() / "none.tar").string()},
                                         {"destPath", (home.path() / "out").string()}}),
          invocation("get_available_downloads"),
          invocation("download_region",
                     {{"regionId", "r"}, {"dataType", "nope"}, {"url", server.url("/p")}, {"expectedChecksum", ""}}),
          invocation("download_to_file", {{"url", server.url("/f")}}),
      },
      {"--service-origin", server.origin(), "--no-setup"});  // no user database in the sizes
  auto answers = run.answers();
  // Must stop the test on a mismatch, since the lines below index `answers` without a bounds
  // check; the tool's error output is shown to explain a short list.
  ASSERT_EQ(answers.size(), 14u) << run.stderr_text;
  EXPECT_EQ(answers[0], (Json{{"ok", 5}}));
  EXPECT_EQ(answers[1], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[2]["ok"]["tovra_data_bytes"], 8);
  EXPECT_EQ(answers[3], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[4], (Json{{"err", "Failed to open zip: No such file or directory (os error 2)"}}));
  EXPECT_EQ(answers[5], (Json{{"err", "Failed to read zip: invalid Zip archive: Invalid zip header"}}));
  EXPECT_EQ(answers[6], (Json{{"err", "Region file not found"}}));
  // Cancelling, asking for progress and deleting a region answer null without an error even though
  // region `r` was never downloaded.
  EXPECT_EQ(answers[7], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[8], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[9], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[10], (Json{{"err", "Failed to open archive: No such file or directory (os error 2)"}}));
  EXPECT_EQ(answers[11], (Json{{"ok", Json::array()}}));
  EXPECT_EQ(answers[12], (Json{{"err", "Invalid data type: nope"}}));
  EXPECT_EQ(answers[13], (Json{{"err",
                                "invalid args `relativePath` for command `download_to_file`: command download_to_file "
                                "missing required key relativePath"}}));
}

}  // namespace
}  // namespace tovra::test
