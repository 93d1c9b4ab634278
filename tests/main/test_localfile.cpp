// The local file protocol's request → answer logic, against real files in a temporary data
// directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/localfile.h"
#include "support/temp_dir.h"

namespace tovra::main::localfile {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// 1,000 bytes whose value tells their position, so a wrong offset shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 give each group of 26 bytes all the letters, and i / 26 moves the next group on by
  // one letter, since plain steps would repeat every 26 bytes. Byte 0 is 'a', byte 1 is 'h' and
  // byte 26 is 'b'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

const std::string kFile = pattern(1000);

// Headers are compared as a list of pairs, so these helpers fix their order and number as well as
// their values. A header added to the answers has to be added here in the same place.
Headers ok_headers(std::uint64_t length) {
  return {{"Content-Length", std::to_string(length)}, {"Accept-Ranges", "bytes"}, {"Access-Control-Allow-Origin", "*"}};
}
// Both ends are inclusive, hence the + 1: first 0 and last 99 of 1000 give "bytes 0-99/1000" with
// a length of 100.
Headers range_headers(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)},
          {"Content-Length", std::to_string(last - first + 1)},
          {"Accept-Ranges", "bytes"},
          {"Access-Control-Allow-Origin", "*"}};
}
// The headers of a 416 answer: a star stands where the range would be, followed by the real size,
// and there is neither a Content-Length nor an Accept-Ranges.
Headers unsatisfiable(std::uint64_t size) {
  return {{"Content-Range", "bytes */" + std::to_string(size)}, {"Access-Control-Allow-Origin", "*"}};
}
const Headers kOriginOnly = {{"Access-Control-Allow-Origin", "*"}};

// googletest builds a new fixture object for each test, and SetUp writes the files again, so a
// test may shrink or remove x.pmtiles without disturbing the next one.
class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = home_.data_dir();
    // The names hold what decoding can get wrong: a blank, a plus, a lone percent sign and a
    // two-byte UTF-8 letter. The small files have different contents, so an answer from the wrong
    // one shows.
    test::write_file(dir / "map-tiles" / "a b.pmtiles", kFile);
    test::write_file(dir / "map-tiles" / "x.pmtiles", kFile);
    test::write_file(dir / "map-tiles" / "a+b.pmtiles", "plus");
    test::write_file(dir / "map-tiles" / "50%.txt", "percent");
    test::write_file(dir / "map-tiles" / "caf\xC3\xA9.txt", "accent");
    test::write_file(dir / "empty.bin", "");
    // A folder, for the requests that name something other than a regular file.
    std::filesystem::create_directories(dir / "routing-tiles" / "0");
    // A file beside the data directory that no request may reach.
    test::write_file(home_.home() / "secret.txt", "secret");
  }

  // Calls the request logic directly, without a web view or a socket. Leaving out the range means
  // a request without that header, which is not the same as a header with useless text.
  Answer ask(std::string method, std::string uri, std::optional<std::string> range = std::nullopt) {
    return handle(Request{std::move(method), std::move(uri), std::move(range)});
  }

  test::ScopedDataHome home_;
};

// One row of the answers table. An empty {} for the range means no header; for the body,
// std::nullopt means none at all, while "" means a body of zero bytes, as for a GET on an empty
// file.
struct Case {
  const char* name;
  const char* method;
  std::string uri;
  std::optional<std::string> range;
  int status;
  Headers headers;
  std::optional<std::string> body;  // none: the answer has no body
};

TEST_F(LocalFileTest, AnswersTable) {
  // Ends with a slash, so what remains after the prefix is a path relative to the data directory.
  // Error messages show that path after percent-decoding: "%2e%2E/secret.txt" is reported as
  // "../secret.txt".
  const std::string tiles = "http://localfile.localhost/map-tiles/";
  // The range rows follow one reading: unit prefixes go, the rest is split at dashes, an
  // unreadable first field counts as 0 and an unreadable second one as the last byte. So
  // "bytes=0-1,5-9" has the second field "1,5", which is no number, and yields 0-999. An empty
  // first field with a number after it asks for the last bytes: "-500" of 1000 is 500-999. A
  // number too large for 64 bits is unreadable, but 18446744073709551615 still fits, lies past the
  // end and gives 416.
  const std::vector<Case> cases = {
      // Address forms.
      {"prefix http", "GET", tiles + "a%20b.pmtiles", {}, 200, ok_headers(1000), kFile},
      {"prefix localfile localhost",
       "GET",
       "localfile://localhost/map-tiles/x.pmtiles",
       {},
       200,
       ok_headers(1000),
       kFile},
      {"prefix localfile", "GET", "localfile://map-tiles/x.pmtiles", {}, 200, ok_headers(1000), kFile},
      {"no prefix", "GET", "map-tiles/x.pmtiles", {}, 200, ok_headers(1000), kFile},
      {"only the first prefix goes",
       "GET",
       "http://localfile.localhost/localfile://x.pmtiles",
       {},
       404,
       kOriginOnly,
       "File not found: localfile://x.pmtiles"},
      // Methods.
      {"options on a missing path",
       "OPTIONS",
       tiles + "nothing-here",
       {},
       204,
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
        {"Access-Control-Allow-Headers", "Range, Content-Type"},
        {"Access-Control-Max-Age", "86400"}},
       std::nullopt},
      {"head", "HEAD", tiles + "x.pmtiles", {}, 200, ok_headers(1000), std::nullopt},
      {"head ignores a range", "HEAD", tiles + "x.pmtiles", "bytes=0-9", 200, ok_headers(1000), std::nullopt},
      {"head on a folder", "HEAD", "http://localfile.localhost/routing-tiles/0", {}, 200, ok_headers(0), std::nullopt},
      {"get on a folder", "GET", "http://localfile.localhost/routing-tiles/0", {}, 200, ok_headers(0), ""},
      {"range on a folder", "GET", "http://localfile.localhost/routing-tiles/0", "bytes=0-9", 416, unsatisfiable(0),
       std::nullopt},
      {"head on a missing file",
       "HEAD",
       tiles + "missing.pmtiles",
       {},
       404,
       kOriginOnly,
       "File not found: map-tiles/missing.pmtiles"},
      {"post reads like get", "POST", tiles + "x.pmtiles", "bytes=0-99", 206, range_headers(0, 99, 1000),
       kFile.substr(0, 100)},
      {"put reads like get", "PUT", tiles + "x.pmtiles", {}, 200, ok_headers(1000), kFile},
      // Ranges.
      {"range 0-99", "GET", tiles + "x.pmtiles", "bytes=0-99", 206, range_headers(0, 99, 1000), kFile.substr(0, 100)},
      {"open range", "GET", tiles + "x.pmtiles", "bytes=500-", 206, range_headers(500, 999, 1000), kFile.substr(500)},
      {"suffix range is the last bytes", "GET", tiles + "x.pmtiles", "bytes=-500", 206, range_headers(500, 999, 1000),
       kFile.substr(500)},
      {"suffix longer than the file", "GET", tiles + "x.pmtiles", "bytes=-5000", 206, range_headers(0, 999, 1000),
       kFile},
      {"suffix of one byte", "GET", tiles + "x.pmtiles", "bytes=-1", 206, range_headers(999, 999, 1000),
       kFile.substr(999)},
      {"suffix of zero bytes", "GET", tiles + "x.pmtiles", "bytes=-0", 416, unsatisfiable(1000), std::nullopt},
      {"last past the end is lowered", "GET", tiles + "x.pmtiles", "bytes=990-2000", 206, range_headers(990, 999, 1000),
       kFile.substr(990)},
      {"first at the size", "GET", tiles + "x.pmtiles", "bytes=1000-", 416, unsatisfiable(1000), std::nullopt},
      {"last before first", "GET", tiles + "x.pmtiles", "bytes=50-10", 416, unsatisfiable(1000), std::nullopt},
      {"no unit", "GET", tiles + "x.pmtiles", "0-99", 206, range_headers(0, 99, 1000), kFile.substr(0, 100)},
      {"repeated unit", "GET", tiles + "x.pmtiles", "bytes=bytes=10-19", 206, range_headers(10, 19, 1000),
       kFile.substr(10, 10)},
      {"plus signs", "GET", tiles + "x.pmtiles", "bytes=+10-+19", 206, range_headers(10, 19, 1000),
       kFile.substr(10, 10)},
      {"single byte", "GET", tiles + "x.pmtiles", "bytes=999-999", 206, range_headers(999, 999, 1000),
       kFile.substr(999)},
      {"only a dash is the whole file", "GET", tiles + "x.pmtiles", "bytes=-", 206, range_headers(0, 999, 1000), kFile},
      {"garbage first field counts as 0", "GET", tiles + "x.pmtiles", "bytes=abc-9", 206, range_headers(0, 9, 1000),
       kFile.substr(0, 10)},
      {"garbage second field is the end", "GET", tiles + "x.pmtiles", "bytes=990-zz", 206,
       range_headers(990, 999, 1000), kFile.substr(990)},
      {"fields past the second are ignored", "GET", tiles + "x.pmtiles", "bytes=1-2-3", 206, range_headers(1, 2, 1000),
       kFile.substr(1, 2)},
      {"several ranges read as one", "GET", tiles + "x.pmtiles", "bytes=0-1,5-9", 206, range_headers(0, 999, 1000),
       kFile},
      {"first beyond 64 bits counts as 0", "GET", tiles + "x.pmtiles", "bytes=99999999999999999999999-9", 206,
       range_headers(0, 9, 1000), kFile.substr(0, 10)},
      {"huge first within 64 bits", "GET", tiles + "x.pmtiles", "bytes=18446744073709551615-", 416, unsatisfiable(1000),
       std::nullopt},
      {"huge last", "GET", tiles + "x.pmtiles", "bytes=10-18446744073709551615", 206, range_headers(10, 999, 1000),
       kFile.substr(10)},
      {"tab is allowed", "GET", tiles + "x.pmtiles", "bytes=\t0-9", 206, range_headers(0, 9, 1000),
       kFile.substr(0, 10)},
      {"non-ASCII range is absent", "GET", tiles + "x.pmtiles", "bytes=0-9\xC3\xA9", 200, ok_headers(1000), kFile},
      {"control byte range is absent", "GET", tiles + "x.pmtiles", std::string("bytes=0-9\x01"), 200, ok_headers(1000),
       kFile},
      {"range on an empty file", "GET", "http://localfile.localhost/empty.bin", "bytes=0-", 416, unsatisfiable(0),
       std::nullopt},
      {"empty file whole", "GET", "http://localfile.localhost/empty.bin", {}, 200, ok_headers(0), ""},
      // Paths.
      {"query part is part of the name",
       "GET",
       tiles + "x.pmtiles?v=2",
       {},
       404,
       kOriginOnly,
       "File not found: map-tiles/x.pmtiles?v=2"},
      {"plus stays a plus", "GET", tiles + "a+b.pmtiles", {}, 200, ok_headers(4), "plus"},
      {"encoded slash is a separator",
       "GET",
       "http://localfile.localhost/map-tiles%2Fx.pmtiles",
       {},
       200,
       ok_headers(1000),
       kFile},
      {"lone percent stays", "GET", tiles + "50%.txt", {}, 200, ok_headers(7), "percent"},
      {"percent with bad hex stays", "GET", tiles + "50%zz", {}, 404, kOriginOnly, "File not found: map-tiles/50%zz"},
      {"encoded UTF-8 name", "GET", tiles + "caf%C3%A9.txt", {}, 200, ok_headers(6), "accent"},
      {"invalid UTF-8 is replaced in the message",
       "GET",
       tiles + "%FF.bin",
       {},
       404,
       kOriginOnly,
       "File not found: map-tiles/\xEF\xBF\xBD.bin"},
      {"dot dot",
       "GET",
       "http://localfile.localhost/../secret.txt",
       {},
       404,
       kOriginOnly,
       "File not found: ../secret.txt"},
      {"encoded dot dot",
       "GET",
       "http://localfile.localhost/%2e%2E/secret.txt",
       {},
       404,
       kOriginOnly,
       "File not found: ../secret.txt"},
      {"dot dot inside",
       "GET",
       tiles + "..%2F..%2Fsecret.txt",
       {},
       404,
       kOriginOnly,
       "File not found: map-tiles/../../secret.txt"},
      {"backslash dot dot",
       "GET",
       "http://localfile.localhost/..%5Csecret.txt",
       {},
       404,
       kOriginOnly,
       "File not found: ..\\secret.txt"},
      {"absolute path",
       "GET",
       "http://localfile.localhost/%2Fetc%2Fpasswd",
       {},
       404,
       kOriginOnly,
       "File not found: /etc/passwd"},
      {"absolute without prefix", "GET", "/etc/passwd", {}, 404, kOriginOnly, "File not found: /etc/passwd"},
      {"NUL byte",
       "GET",
       tiles + "x.pmtiles%00.txt",
       {},
       404,
       kOriginOnly,
       std::string("File not found: map-tiles/x.pmtiles\0.txt", 40)},
      {"empty path", "GET", "http://localfile.localhost/", {}, 404, kOriginOnly, "File not found: "},
  };

  for (const auto& c : cases) {
    // Names the row in each failure message, since all rows fail on the same lines.
    SCOPED_TRACE(c.name);
    Answer answer = ask(c.method, c.uri, c.range);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers, c.headers);
    // Must be an ASSERT: the lines below read c.body whenever the answer has one, so both have to
    // agree on that first. A HEAD answer has no body on success but does carry the message on a
    // 404.
    ASSERT_EQ(answer.body != nullptr, c.body.has_value());
    if (answer.body) {
      // The announced size is compared before reading, so it is checked apart from the number of
      // bytes that really arrive.
      EXPECT_EQ(answer.body->size(), c.body->size());
      auto body = read_all(*answer.body);
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, *c.body);
    }
  }
}

TEST_F(LocalFileTest, UnresolvableDataDirectoryIs500) {
  // Copies the value before unsetenv, after which the pointer from getenv may no longer be valid.
  // The test for null is needed because a std::string must not be built from a null pointer.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Both variables have to go, so that neither is left to derive a data directory from. The two
  // requests must run before they are set again.
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  Answer answer = ask("GET", "http://localfile.localhost/map-tiles/x.pmtiles");
  Answer options = ask("OPTIONS", "http://localfile.localhost/map-tiles/x.pmtiles");
  // The environment is restored before the first check, because a failing ASSERT returns at once
  // and would leave later tests in this process without a home directory.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", home_.home().c_str(), 1);

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers, kOriginOnly);
  ASSERT_TRUE(answer.body);
  EXPECT_EQ(read_all(*answer.body).value(), "Cannot resolve data directory");
  EXPECT_EQ(options.status, 204);  // never touches the data directory
}

TEST_F(LocalFileTest, FileLargerThanTheLimitIsNotSentWhole) {
  // 500 x 1024 x 1024 bytes; a file of exactly this size is still sent whole.
  constexpr std::uint64_t kLimit = 524'288'000;
  auto dir = home_.data_dir();
  // Sparse files: the size is real, the disk blocks are not.
  for (auto [name, size] : {std::pair{"at-limit.bin", kLimit}, std::pair{"over-limit.bin", kLimit + 1}}) {
    int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate lengthens the new file without writing anything; the part never written reads back
    // as zero bytes, which the last check of this test uses.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

  Answer at = ask("GET", "http://localfile.localhost/at-limit.bin");
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(at.headers, ok_headers(kLimit));
  ASSERT_TRUE(at.body);
  EXPECT_EQ(at.body->size(), kLimit);
  // Reads only the first 4,096 bytes to show that the body works; read_all would pull all 500 MiB
  // into memory.
  std::string chunk(4096, 'x');
  auto got = at.body->read(chunk.data(), chunk.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4096u);

  Answer over = ask("GET", "http://localfile.localhost/over-limit.bin");
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.headers, ok_headers(kLimit + 1));
  // One byte over the limit the status stays 200 and the headers still give the full length, but
  // there is no body. Code that takes an answer has to allow for this besides HEAD.
  EXPECT_FALSE(over.body);

  // The limit applies to whole files, not to a small range from a big one. The file has 524288001
  // bytes, so its last byte is 524288000, and from 524287990 that makes 11 bytes, all zero.
  Answer tail = ask("GET", "http://localfile.localhost/over-limit.bin", "bytes=524287990-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.headers, range_headers(524287990, kLimit, kLimit + 1));
  ASSERT_TRUE(tail.body);
  EXPECT_EQ(read_all(*tail.body).value(), std::string(11, '\0'));
}

TEST_F(LocalFileTest, BodyIsReadInPiecesOfTheCallersSize) {
  // 100 to 899 inclusive are 800 bytes, which is not a multiple of 64, so the last piece cannot
  // fill the buffer.
  Answer answer = ask("GET", "http://localfile.localhost/map-tiles/x.pmtiles", "bytes=100-899");
  ASSERT_TRUE(answer.body);
  std::string collected;
  char buffer[64];
  for (;;) {
    auto n = answer.body->read(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    // Checked before append, which would otherwise read past the end of the buffer.
    ASSERT_LE(*n, sizeof buffer);
    // Zero bytes mark the end of the body; a piece shorter than the buffer does not, so the loop
    // goes on after one.
    if (*n == 0) break;
    collected.append(buffer, *n);
  }
  EXPECT_EQ(collected, kFile.substr(100, 800));
}

TEST_F(LocalFileTest, ReadFailingMidwayIsAnErrorNotZeros) {
  auto path = home_.data_dir() / "map-tiles" / "x.pmtiles";
  // Both answers are made while the file still has 1,000 bytes, so they promise 1,000 and 500
  // bytes.
  Answer whole = ask("GET", "http://localfile.localhost/map-tiles/x.pmtiles");
  Answer ranged = ask("GET", "http://localfile.localhost/map-tiles/x.pmtiles", "bytes=500-999");
  ASSERT_TRUE(whole.body);
  ASSERT_TRUE(ranged.body);

  // The file shrinks after the answer promised its length.
  std::filesystem::resize_file(path, 600);
  // After the cut the whole body finds 600 of its 1,000 bytes, and the range from 500 finds 100 of
  // its 500. Each must end in an error: a short or zero-filled result would pass for real data,
  // since the headers have already stated the length.
  auto whole_body = read_all(*whole.body);
  auto ranged_body = read_all(*ranged.body);
  ASSERT_FALSE(whole_body);
  ASSERT_FALSE(ranged_body);
  EXPECT_NE(whole_body.error().find("Failed to read file"), std::string::npos) << whole_body.error();
}

TEST_F(LocalFileTest, FileIsServedWhileItsNameIsGone) {
  // The answer holds its own handle: the file can be removed before the body is read.
  Answer answer = ask("GET", "http://localfile.localhost/map-tiles/x.pmtiles", "bytes=0-9");
  // On POSIX systems removing a name leaves the data in place while a descriptor is open, so the
  // body can still be read. An answer that kept only the path would fail here.
  std::filesystem::remove(home_.data_dir() / "map-tiles" / "x.pmtiles");
  ASSERT_TRUE(answer.body);
  EXPECT_EQ(read_all(*answer.body).value(), kFile.substr(0, 10));
}

TEST_F(LocalFileTest, FifoDoesNotHang) {
  auto fifo = home_.data_dir() / "pipe";
  // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
  // so here, so a plain blocking open would stop the whole test run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  Answer head = ask("HEAD", "http://localfile.localhost/pipe");
  EXPECT_EQ(head.status, 200);
  // A FIFO has no length of its own and is reported as 0, like a folder.
  EXPECT_EQ(head.headers, ok_headers(0));
}

}  // namespace
}  // namespace tovra::main::localfile
