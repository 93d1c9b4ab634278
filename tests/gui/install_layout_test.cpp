// `cmake --install` puts the program, its web extension and its desktop entry where the program
// finds them; a program copied without the extension says so at start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "main/gui/web_extension_dir.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

// Runs `argv` with extra environment, no display and standard error into a file; its stderr.
std::string run(const std::vector<std::string>& argv, const fs::path& scratch) {
  std::vector<std::string> env_strings;
  // The variables set below are dropped from the inherited list first, so that none appears twice;
  // the display variables are dropped and not replaced.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("TOVRA_LOG="))
      continue;
    env_strings.emplace_back(entry);
  }
  env_strings.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
  env_strings.push_back("TOVRA_LOG=error");
  // Holds pointers into the strings of env_strings, so that vector must not change from here on.
  // Both this list and the argument list have to end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // The program is not searched for in PATH, so argv[0] has to be a path. EXPECT is used because
  // ASSERT cannot return from a function with a value. After a failure pid stays 0 and the wait is
  // skipped, since waitpid(0) would wait for another child.
  EXPECT_EQ(posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  // Read after the child has ended, so the text is complete. The exit status is not reported;
  // callers judge by this text and by the files they find.
  return read_file(scratch / "stderr");
}

constexpr std::string_view kMissing = "Web extension libtovra-web-extension.so not found in ";

TEST(InstallLayout, TheInstalledProgramFindsItsExtensionAndEntry) {
  TempDir prefix;
  // The prefix is also the scratch folder, so the installer's errors land in its `stderr` file,
  // which the next assertion prints. The later run overwrites that file.
  run({TOVRA_CMAKE, "--install", TOVRA_BUILD_DIR, "--prefix", prefix.path().string()}, prefix.path());
  fs::path program = prefix / "bin/tovra-maps";
  ASSERT_TRUE(fs::exists(program)) << read_file(prefix / "stderr");
  auto found = main::gui::find_web_extensions(program);
  ASSERT_TRUE(found);
  // An extension found in the build tree would also satisfy the line above; the prefix shows that
  // the installed one was chosen.
  EXPECT_TRUE(found->string().starts_with(prefix.path().string())) << *found;
  EXPECT_EQ(run({program.string()}, prefix.path()).find(kMissing), std::string::npos);
  std::string entry = read_file(prefix / "share/applications/tovra-maps.desktop");
  EXPECT_NE(entry.find("\nExec=" + program.string() + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/32x32/apps/tovra-maps.png"));
}

TEST(InstallLayout, AProgramCopiedWithoutItsExtensionSaysSoAtStart) {
  TempDir dir;
  fs::copy_file(TOVRA_MAPS_PATH, dir / "tovra-maps");
  fs::permissions(dir / "tovra-maps", fs::perms::owner_all);
  std::string log = run({(dir / "tovra-maps").string()}, dir.path());
  EXPECT_NE(log.find(kMissing), std::string::npos) << log;
  // The counter-check: the same search on the program in its build folder finds nothing, so the
  // message above comes from the missing extension.
  EXPECT_EQ(run({TOVRA_MAPS_PATH}, dir.path()).find(kMissing), std::string::npos) << "the build tree has it";
}

}  // namespace
}  // namespace tovra::test
