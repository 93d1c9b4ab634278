/*
 * Drives the key-value store through its commands and checks the file it leaves in the data
 * directory. The first tests cover reading, writing, restarts and refused names, including paths
 * that lead through symbolic links. The last two plant or provoke leftover temporary files and
 * check that the start-up routine removes them. Most tests rely on automatic saving, so a change
 * is expected on disk as soon as its command returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "addons/harness.h"
#include "main/startup.h"

// POSIX leaves this declaration to the program; the kill test copies the environment from it.
extern char** environ;

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so comparing
// with a non-empty text also proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Store : ::testing::Test {
  AddonHarness h;
  void SetUp() override { h.make_headless(); }
  fs::path file() const { return h.data_home.data_dir() / "tovra-cache.json"; }
  // Automatic saving is on, so the tests can look at the file without calling `save`. The empty
  // defaults are what a later `reset` returns to.
  OrderedJson load() {
    return h.ok("plugin:store|load",
                {{"path", "tovra-cache.json"}, {"options", {{"defaults", Json::object()}, {"autoSave", true}}}});
  }
};

TEST_F(Store, KeysAndValuesRoundTrip) {
  auto rid = load();
  EXPECT_EQ(h.ok("plugin:store|get_store", {{"path", "tovra-cache.json"}}), rid);
  EXPECT_EQ(load(), rid);  // loading again answers the same store
  // The second part tells an absent key from a stored null; both would have null as the first
  // part.
  EXPECT_EQ(h.ok("plugin:store|get", {{"rid", rid}, {"key", "token"}}), OrderedJson::array({nullptr, false}));
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "token"}, {"value", "secret-value"}});
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "user"}, {"value", {{"name", "Ann"}, {"id", 7}}}});
  EXPECT_EQ(h.ok("plugin:store|get", {{"rid", rid}, {"key", "token"}}), OrderedJson::array({"secret-value", true}));
  EXPECT_EQ(h.ok("plugin:store|has", {{"rid", rid}, {"key", "user"}}), OrderedJson(true));
  EXPECT_EQ(h.ok("plugin:store|keys", {{"rid", rid}}), OrderedJson::array({"token", "user"}));
  EXPECT_EQ(h.ok("plugin:store|length", {{"rid", rid}}), OrderedJson(2));
  EXPECT_EQ(h.ok("plugin:store|entries", {{"rid", rid}})[0], OrderedJson::array({"token", "secret-value"}));
  EXPECT_EQ(h.ok("plugin:store|values", {{"rid", rid}}).size(), 2u);
  EXPECT_EQ(h.ok("plugin:store|delete", {{"rid", rid}, {"key", "token"}}), OrderedJson(true));
  // A second delete of the same key succeeds as a call but reports that nothing was there.
  EXPECT_EQ(h.ok("plugin:store|delete", {{"rid", rid}, {"key", "token"}}), OrderedJson(false));
  h.ok("plugin:store|clear", {{"rid", rid}});
  EXPECT_EQ(h.ok("plugin:store|length", {{"rid", rid}}), OrderedJson(0));
  // Clearing writes an empty object; it does not remove the file.
  EXPECT_EQ(read(file()), "{}");
}

TEST_F(Store, WritesAreAtomicAndPrivate) {
  auto rid = load();
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "token"}, {"value", "s3cret"}});
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type. 0600 lets the owner read and
  // write and gives others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Parsed before comparing, so the file's spacing does not matter.
  EXPECT_EQ(Json::parse(read(file())), Json({{"token", "s3cret"}}));
  // Nothing but the store file is left beside it.
  size_t files = 0;
  // Each true counts as one, so a temporary file left by the save would make the sum 2.
  for (const auto& e : fs::directory_iterator(h.data_home.data_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(Store, SurvivesARestart) {
  auto rid = load();
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "session"}, {"value", {{"token", "abc"}, {"expires", 123}}}});
  h.ok("plugin:store|save", {{"rid", rid}});

  // A new application over the same data directory reads it back.
  h.make_headless();
  // The old number belonged to the previous application, so the store is loaded again to get one
  // that is valid in the new one.
  auto again = load();
  EXPECT_EQ(h.ok("plugin:store|get", {{"rid", again}, {"key", "session"}}),
            OrderedJson::array({OrderedJson{{"expires", 123}, {"token", "abc"}}, true}));
  // A change on disk shows after reload.
  std::ofstream(file()) << R"({"other": 1})";
  h.ok("plugin:store|reload", {{"rid", again}});
  EXPECT_EQ(h.ok("plugin:store|keys", {{"rid", again}}), OrderedJson::array({"other"}));
  // Returns to the defaults given at load, which are empty, and so not to the contents of the
  // file.
  h.ok("plugin:store|reset", {{"rid", again}});
  EXPECT_EQ(h.ok("plugin:store|length", {{"rid", again}}), OrderedJson(0));
}

TEST_F(Store, BadNamesAndFilesAreRefused) {
  // A step to the parent, an absolute path, a step out through a subfolder, and an empty name. The
  // refusal repeats the name as it was given.
  for (const char* name : {"../escape.json", "/etc/passwd", "a/../../b.json", ""})
    EXPECT_EQ(h.error("plugin:store|load", {{"path", name}}), std::string("invalid store path: ") + name);
  // Opening a stream does not create folders, and the refused loads above are no guarantee that
  // this one exists.
  fs::create_directories(h.data_home.data_dir());
  std::ofstream(file()) << "not json";
  auto error = h.error("plugin:store|load", {{"path", "tovra-cache.json"}});
  EXPECT_TRUE(error.starts_with("failed to deserialize store ")) << error;
  EXPECT_EQ(read(file()), "not json");  // the broken file is left as it was
  EXPECT_EQ(h.error("plugin:store|get", {{"rid", 4242}, {"key", "x"}}), "resource id 4242 is invalid");
  // With the broken file gone, the same name loads again, as an empty store.
  fs::remove(file());
  auto rid = load();
  EXPECT_EQ(h.error("plugin:store|set", {{"rid", rid}}),
            "invalid args `key` for command `plugin:store|set`: command plugin:store|set missing required key key");
}

TEST_F(Store, NamesThatLeadThroughLinksAreRefused) {
  TempDir outside;
  fs::path data = h.data_home.data_dir();
  fs::create_directories(data);
  // Four ways through a link: a folder that is one, a link whose target does not exist, a link
  // below a real folder, and a link to an existing file. The dangling one matters because creating
  // a file through it would make the target outside.
  fs::create_symlink(outside.path(), data / "link-dir");
  fs::create_symlink(outside.path() / "cache.json", data / "dangling.json");
  fs::create_directories(data / "real");
  fs::create_symlink(outside.path(), data / "real" / "inner-link");
  write_file(outside.path() / "present.json", R"({"outside": true})");
  fs::create_symlink(outside.path() / "present.json", data / "present.json");
  for (const char* name : {"link-dir/store.json", "dangling.json", "real/inner-link/s.json", "present.json"}) {
    EXPECT_EQ(h.error("plugin:store|load", {{"path", name}}), std::string("invalid store path: ") + name);
    EXPECT_EQ(h.error("plugin:store|get_store", {{"path", name}}), std::string("invalid store path: ") + name);
  }
  // A store in a real folder is fine; if its folder is swapped for a link later, saving refuses.
  auto rid = h.ok("plugin:store|load", {{"path", "real/s.json"}});
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  // The loaded store still has the name real/s.json, but that folder is now a link. The refused
  // `set` shows that the path is checked again at each save and not just when loading.
  fs::rename(data / "real", data / "real-moved");
  fs::create_symlink(outside.path(), data / "real");
  EXPECT_EQ(h.error("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", 2}}), "invalid store path: real/s.json");
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(outside.path())) found.push_back(e.path().filename().string());
  // Nothing new appeared outside, not even a temporary file, and the file that was there is
  // unchanged.
  EXPECT_EQ(found, std::vector<std::string>{"present.json"});
  EXPECT_EQ(read(outside.path() / "present.json"), R"({"outside": true})");
}

// The temporary files of an interrupted save are swept at the next start, those of earlier
// versions' naming too; a live writer's file stays.
TEST_F(Store, StaleTemporaryFilesAreSweptAtStart) {
  fs::path data = h.data_home.data_dir();
  fs::create_directories(data / "nested");
  pid_t gone = ::fork();
  // `_exit` ends the child at once, without running the exit handlers and buffered output it
  // copied from the test process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);  // a process id that no process has now
  const std::string pid = std::to_string(gone);
  // A dead process's file at the top level, another in a subfolder, and one with the older naming,
  // which carries no process id.
  const fs::path stale[] = {data / (".tovra-cache.json." + pid + ".tmp"), data / "nested" / (".s.json." + pid + ".tmp"),
                            data / ".tovra-cache.json.Ab12Cd.part"};
  for (const auto& p : stale) write_file(p, std::string(1 << 20, 'x'));
  // The first carries this test's own id, which is alive. The others do not fit the pattern: no
  // leading dot, no process id, and an id that is not all digits.
  const fs::path kept[] = {data / (".tovra-cache.json." + std::to_string(::getpid()) + ".tmp"),  // a live process's
                           data / "notes.tmp", data / ".hidden.tmp", data / ".x.12ab.tmp"};
  for (const auto& p : kept) write_file(p, "keep");
  main::setup_data_directory(*h.app);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polled, because the files may still be there when the setup call returns.
  auto any_stale = [&] {
    for (const auto& p : stale)
      if (fs::exists(p)) return true;
    return false;
  };
  while (any_stale() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  // Checked after the stale files are gone, when the sweep has had its chance to remove too much.
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// A real `kill -9` of the program while it saves a large value: the store file stays whole, and
// the temporary file the save left behind goes at the next start.
TEST_F(Store, AKillDuringASaveLeavesNothingAfterTheNextStart) {
  fs::path data = h.data_home.data_dir();
  fs::create_directories(data);
  write_file(data / "tovra-cache.json", R"({"before": 1})");
  TempDir io;
  // 100 MiB, so that writing the temporary file takes long enough to be caught in the middle.
  std::string big(100u << 20, 'v');
  // One request per line. The second uses resource number 1, relying on the store being the first
  // resource of a fresh process.
  write_file(io / "in",
             Json{{"cmd", "plugin:store|load"}, {"args", {{"path", "tovra-cache.json"}}}}.dump() + "\n" +
                 Json{{"cmd", "plugin:store|set"}, {"args", {{"rid", 1}, {"key", "big"}, {"value", big}}}}.dump() +
                 "\n");
  big.clear();
  // `clear` alone keeps the memory reserved; this asks for the 100 MiB to be given back before the
  // child needs its own.
  big.shrink_to_fit();
  std::vector<std::string> env_strings;
  // The old entry is left out so that the variable does not appear twice; 14 is the length of
  // "XDG_DATA_HOME=".
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env_strings.emplace_back(*e);
  env_strings.push_back("XDG_DATA_HOME=" + h.data_home.home().string());
  std::vector<char*> envp;
  // The pointers lead into `env_strings`, which must not change from here until the spawn. The
  // list ends with a null pointer, as the call requires.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TOVRA_INVOKE_PATH, no_setup = "--no-setup";
  char* argv[] = {program.data(), no_setup.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads its requests from the file as standard input, and its answers are thrown away.
  posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Killed as soon as the save's temporary file has some bytes in it.
  auto temp_files = [&] {
    std::vector<fs::path> out;
    // With an error code the listing does not throw if the folder cannot be read; the result is
    // then empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data, ec))
      if (e.path().filename().string().starts_with(".tovra-cache.json.")) out.push_back(e.path());
    return out;
  };
  bool caught = false, ended = false;
  // Generous: a sanitizer build on a loaded machine takes over a minute to read the value.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!caught && !ended && std::chrono::steady_clock::now() < deadline) {
    for (const auto& t : temp_files()) {
      std::error_code ec;
      // On failure the size is the largest possible number, which is above zero, so the error code
      // has to be checked too. That happens when the save renames the file between the listing and
      // this line.
      if (fs::file_size(t, ec) > 0 && !ec) caught = true;
    }
    if (!caught) {
      int status = 0;
      // A match means the child has ended and has been reaped, after which its number may be
      // reused.
      ended = ::waitpid(child, &status, WNOHANG) == child;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Skipped for a reaped child, whose number could by now belong to another process. After a
  // timeout the child is still killed here, so it does not outlive the test.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(caught) << (ended ? "the save ended before the kill" : "no save began within 300 s");
  // If the save had finished between the sighting and the kill, no temporary file would remain and
  // the sweep below would prove nothing.
  EXPECT_FALSE(temp_files().empty()) << "the kill came after the save";
  // The store file is the old one or the new one, never a part.
  auto text = read(data / "tovra-cache.json");
  auto parsed = parse_json(text);
  // Both outcomes are complete objects, so parsing is enough to exclude a half-written file.
  EXPECT_TRUE(parsed && parsed->is_object()) << text.substr(0, 100);

  // The child was waited for, so its process id is dead and the file it left counts as stale.
  main::setup_data_directory(*h.app);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!temp_files().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The message is evaluated just on failure, so `front` is not called on an empty list.
  EXPECT_TRUE(temp_files().empty()) << temp_files().front();
}

}  // namespace
}  // namespace tovra::test
