// The real program (tovra-invoke) killed with SIGKILL at chosen points of a download, an unzip and
// an extraction: every file under its final name is whole afterwards, the old one or the new one.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "framework/durable_file.h"
#include "support/invoke_tool.h"
#include "zip_builder.h"

// Starts the program as a child process, sends it a command as a line of JSON, watches the disk
// until the work is partway, kills it and checks what is left. RunningInvoke owns the child and
// the write end of its input pipe; wait_until and size_of_match find the moment to strike by
// polling the size of temporary files. The child finds its data directory through XDG_DATA_HOME,
// which points into a temporary folder. Afterwards a second run or a direct sweep has to clear the
// leftovers.
extern char** environ;

namespace tovra::test {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(1);

// tovra-invoke with its input kept open, so it stays inside the command it was given.
class RunningInvoke {
 public:
  RunningInvoke(const fs::path& data_home, const fs::path& out) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end, which would keep its own input
    // open for ever. The copy made for descriptor 0 below does not carry the flag.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> env_strings;
    // Copies the environment without any existing XDG_DATA_HOME, because with two entries of one
    // name it is unclear which one counts. The 14 characters compared include the equals sign.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("XDG_DATA_HOME=" + data_home.string());
    // Filled only after the last string was added, since growing env_strings could move the
    // strings and leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TOVRA_INVOKE_PATH;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The file starts empty, so content in it means that the program has answered.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~RunningInvoke() {
    // Killed before the input is closed, so the child cannot see the end of its input and finish
    // in an orderly way.
    kill();
    ::close(input_);
  }
  void send(const Json& invocation) {
    // One command per line; dump() without indentation contains no line breaks of its own.
    std::string line = invocation.dump() + "\n";
    EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Returns only once the child is gone, so nothing changes on disk afterwards. A second call,
  // such as the destructor's, does nothing because pid_ is then -1.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Waits until `ready` holds; false after the patience runs out.
bool wait_until(const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// The size of the first file in `folder` whose name `matches`, if any.
std::optional<std::uintmax_t> size_of_match(const fs::path& folder,
                                            const std::function<bool(const std::string&)>& matches) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!matches(it->path().filename().string())) continue;
    // A file can be renamed or removed between the listing and this call. Its error is then passed
    // over, and the next increment resets the code.
    auto size = fs::file_size(it->path(), ec);
    if (!ec) return size;
  }
  return std::nullopt;
}

class CrashConsistency : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / "tovra-maps"; }
  TempDir home_;
  // Holds the program's output and input files apart from the data directory, where they would
  // disturb the search for leftovers.
  TempDir io_;
};

TEST_F(CrashConsistency, AKilledDownloadLeavesTheOldFileWhole) {
  std::string body(2 << 20, 'n');
  std::atomic<bool> release{false};
  HttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    // /half promises 2 MiB, sends 1 MiB and then holds the connection open, so the transfer can
    // neither finish nor fail before the kill.
    if (r.target == "/half") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body.substr(0, 1 << 20));
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c.close();
    } else {
      c.respond(200, body);
    }
  });
  fs::path target = data_dir() / "map-tiles/big.pmtiles";
  write_file(target, "OLD");
  {
    RunningInvoke invoke(home_.path(), io_ / "out");
    invoke.send(
        invocation("download_to_file", {{"url", server.url("/half")}, {"relativePath", "map-tiles/big.pmtiles"}}));
    // The chosen point: half the body is on disk.
    ASSERT_TRUE(wait_until([&] {
      // The temporary file lies in the same folder as its target and is recognised by its name.
      auto size = size_of_match(target.parent_path(), [](const std::string& n) { return is_durable_temp_name(n); });
      return size && *size >= (1u << 20);
    }));
    invoke.kill();
  }
  // Lets the handler leave its loop, which it would otherwise keep running while the server is
  // shut down.
  release = true;
  EXPECT_EQ(read_file(target), "OLD");
  EXPECT_EQ(temp_files_in(data_dir()).size(), 1u) << "the killed transfer's temporary file";

  auto run = run_invoke(
      home_.path(),
      {invocation("download_to_file", {{"url", server.url("/whole")}, {"relativePath", "map-tiles/big.pmtiles"}})});
  ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
  EXPECT_EQ(run.answers()[0], (Json{{"ok", body.size()}}));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
  EXPECT_TRUE(read_file(target) == body);
  EXPECT_TRUE(temp_files_in(data_dir()).empty()) << "the new transfer cleared the old one's leftovers";
}

TEST_F(CrashConsistency, AKilledUnzipLeavesTheOldDatabaseWhole) {
  // Highly compressible, so the zip is small and inflating it takes a while.
  std::string db(96 << 20, '\0');
  // Marks the start of each 4096-byte page with the low byte of its number, for example 2 at
  // offset 8192, so the content is not one uniform run of zeros.
  for (size_t i = 0; i < db.size(); i += 4096) db[i] = static_cast<char>(i >> 12);
  write_file(data_dir() / "search-db/in.zip", ZipBuilder().add({"streets.db", db}).build());
  fs::path dest = data_dir() / "search-db/streets.db";
  bool killed_midway = false;
  // The unzip may win the race and finish before the kill, so up to three attempts are made, each
  // with the old file put back first.
  for (int attempt = 0; attempt < 3 && !killed_midway; ++attempt) {
    write_file(dest, "OLD");
    RunningInvoke invoke(home_.path(), io_ / "out");
    invoke.send(invocation("unzip_db",
                           {{"zipRelativePath", "search-db/in.zip"}, {"destRelativePath", "search-db/streets.db"}}));
    ASSERT_TRUE(wait_until([&] {
      auto size = size_of_match(dest.parent_path(), [](const std::string& n) { return is_durable_temp_name(n); });
      // An answer also ends the wait. Otherwise an unzip that finished quickly would be waited for
      // until the patience runs out.
      return (size && *size >= (1u << 20)) || !read_file(io_ / "out").empty();
    }));
    invoke.kill();
    // No answer was written, so the program was still at work when it died.
    killed_midway = read_file(io_ / "out").empty();
    std::string now = read_file(dest);
    EXPECT_TRUE(now == "OLD" || now == db) << "a partial database under its final name (" << now.size() << " bytes)";
    if (killed_midway) {
      EXPECT_EQ(now, "OLD");
    }
  }
  EXPECT_TRUE(killed_midway) << "the unzip always finished before the kill";
  // One leftover, from the killed attempt that ended the loop; an attempt that finished leaves
  // none.
  EXPECT_EQ(remove_stale_temps_below(data_dir()), 1u);
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
}

TEST_F(CrashConsistency, AKilledExtractionLeavesNoPartialFileUnderItsName) {
  // The archive comes through a pipe, so the test decides how far the extraction gets.
  std::string a(200'000, 'a'), b(2'000'000, 'b');
  std::string tar;
  {
    std::vector<char> buffer(8 << 20);
    size_t used = 0;
    archive* w = archive_write_new();
    archive_write_set_format_pax_restricted(w);
    archive_write_open_memory(w, buffer.data(), buffer.size(), &used);
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{{"a.gph", a}, {"b.gph", b}}) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(w, e);
      archive_write_data(w, data.data(), data.size());
      archive_entry_free(e);
    }
    archive_write_close(w);
    archive_write_free(w);
    tar.assign(buffer.data(), used);
  }
  // The header holds only the single b of the file's name, so the first run of 4096 is the start
  // of the content.
  size_t b_start = tar.find(std::string(4096, 'b'));
  ASSERT_NE(b_start, std::string::npos);

  fs::path dest = data_dir() / "routing-tiles";
  write_file(dest / "b.gph", "OLD");
  fs::path fifo = io_ / "in.tar";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);
  {
    RunningInvoke invoke(home_.path(), io_ / "out");
    invoke.send(invocation("extract_archive", {{"archivePath", fifo.string()}, {"destPath", dest.string()}}));
    // Opening a pipe for writing blocks until someone reads from it, so the command has to be sent
    // first.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The chosen point: a.gph whole, b.gph half written.
    std::string prefix = tar.substr(0, b_start + b.size() / 2);
    // The prefix is far larger than a pipe holds, so this returns only when the program has read
    // most of it.
    ASSERT_EQ(::write(writer, prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
    // b.gph is written in the extraction's temporary folder inside the destination.
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      for (auto it = fs::directory_iterator(dest, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_durable_temp_name(it->path().filename().string())) continue;
        auto size = size_of_match(it->path(), [](const std::string& n) { return n == "b.gph"; });
        // Half of b.gph was sent but a quarter, 500000 bytes, is enough: the rest may still be in
        // the pipe or in the program's buffers.
        if (size && *size >= b.size() / 4) return true;
      }
      return false;
    }));
    // Killed while the pipe is still open. Closing it first would show the program a truncated
    // archive, and it would fail by itself.
    invoke.kill();
    ::close(writer);
  }
  // a.gph may still wait for the extraction's sync: absent, or whole.
  EXPECT_TRUE(!fs::exists(dest / "a.gph") || read_file(dest / "a.gph") == a);
  EXPECT_EQ(read_file(dest / "b.gph"), "OLD") << "a half-written tile under its final name";

  write_file(io_ / "whole.tar", tar);
  // A complete archive from an ordinary file then succeeds over the remains of the killed run.
  auto run = run_invoke(
      home_.path(),
      {invocation("extract_archive", {{"archivePath", (io_ / "whole.tar").string()}, {"destPath", dest.string()}})});
  ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
  EXPECT_EQ(run.answers()[0], (Json{{"ok", nullptr}}));
  EXPECT_TRUE(read_file(dest / "a.gph") == a);
  EXPECT_TRUE(read_file(dest / "b.gph") == b);
  // The killed run's temporary folder went with the next start's sweep.
  EXPECT_TRUE(wait_until([&] { return temp_files_in(dest).empty(); })) << temp_files_in(dest).front();
}

}  // namespace
}  // namespace tovra::test
