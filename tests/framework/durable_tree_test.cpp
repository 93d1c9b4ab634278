// DurableTree: many files made durable at once, nothing under a final name before its commit,
// and the sweep that takes the temporary folders of a writer that died.
#include "framework/durable_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "framework/durable_file.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t perm_of(const fs::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void write_all(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(DurableTree, NothingReachesItsNameBeforeTheCommitAndEverythingAfter) {
  TempDir dir;
  write_file(dir / "old.gph", "old");
  fs::create_directories(dir / "kept");
  DurableTree tree;

  // A new folder with a file and a subfolder inside, built beside its final place.
  auto level = tree.start_folder(dir / "2");
  ASSERT_TRUE(level) << level.error();
  EXPECT_TRUE(is_durable_temp_name(level->filename().string())) << *level;
  ASSERT_EQ(::mkdir((*level / "000").c_str(), 0777), 0);
  auto tile = tree.create_file(*level / "000", "1.gph", true, 0640);
  ASSERT_TRUE(tile) << tile.error();
  write_all(*tile, "tile one");
  ASSERT_TRUE(tree.close_file());

  // Files for folders that exist: a new one, one replacing a file, one given twice (the later
  // wins), one whose writing failed (never reaches its name). Exact modes, umask or not.
  auto add = [&](const fs::path& folder, const char* name, const std::string& text, mode_t perm) {
    auto fd = tree.create_file(folder, name, false, perm);
    ASSERT_TRUE(fd) << fd.error();
    write_all(*fd, text);
    ASSERT_TRUE(tree.close_file());
  };
  add(dir.path(), "new.gph", "new", 0666);
  add(dir.path(), "old.gph", "replaced", 0600);
  add(dir / "kept", "twice.gph", "first", 0644);
  add(dir / "kept", "twice.gph", "second", 0644);
  auto broken = tree.create_file(dir.path(), "broken.gph", false, 0644);
  ASSERT_TRUE(broken);
  write_all(*broken, "half");
  tree.discard_file();
  EXPECT_TRUE(tree.file_pending(dir / "new.gph"));
  EXPECT_FALSE(tree.file_pending(dir / "broken.gph"));

  // Before the commit: the old state under every final name.
  EXPECT_FALSE(fs::exists(dir / "2"));
  EXPECT_FALSE(fs::exists(dir / "new.gph"));
  EXPECT_EQ(read_file(dir / "old.gph"), "old");
  EXPECT_FALSE(fs::exists(dir / "kept/twice.gph"));

  ASSERT_TRUE(tree.commit());
  EXPECT_EQ(read_file(dir / "2/000/1.gph"), "tile one");
  EXPECT_EQ(read_file(dir / "new.gph"), "new");
  EXPECT_EQ(read_file(dir / "old.gph"), "replaced");
  EXPECT_EQ(read_file(dir / "kept/twice.gph"), "second");
  EXPECT_EQ(perm_of(dir / "2/000/1.gph"), 0640u);
  EXPECT_EQ(perm_of(dir / "new.gph"), 0666u);
  EXPECT_EQ(perm_of(dir / "old.gph"), 0600u);
  EXPECT_EQ(names_below(dir.path()),
            (std::vector<std::string>{"2", "2/000", "2/000/1.gph", "kept", "kept/twice.gph", "new.gph", "old.gph"}));
  EXPECT_TRUE(tree.empty());
}

TEST(DurableTree, WhatIsNotCommittedLeavesNothingBehind) {
  TempDir dir;
  write_file(dir / "a.gph", "old");
  {
    DurableTree tree;
    auto folder = tree.start_folder(dir / "new");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(tree.create_file(*folder, "x.gph", true, 0644));
    ASSERT_TRUE(tree.close_file());
    ASSERT_TRUE(tree.create_file(dir.path(), "a.gph", false, 0644));
  }
  EXPECT_EQ(names_below(dir.path()), std::vector<std::string>{"a.gph"});
  EXPECT_EQ(read_file(dir / "a.gph"), "old");
}

TEST(DurableTree, AnEmptyFolderGivesWayToAFileAndAFullOneFailsTheCommit) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "full");
  write_file(dir / "full/inside", "x");
  DurableTree tree;
  ASSERT_TRUE(tree.create_file(dir.path(), "empty", false, 0644));
  ASSERT_TRUE(tree.close_file());
  ASSERT_TRUE(tree.commit());
  EXPECT_TRUE(fs::is_regular_file(dir / "empty"));

  ASSERT_TRUE(tree.create_file(dir.path(), "full", false, 0644));
  ASSERT_TRUE(tree.close_file());
  auto committed = tree.commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().find("/full`: "), std::string::npos) << committed.error();
  EXPECT_EQ(read_file(dir / "full/inside"), "x");
  EXPECT_EQ(names_below(dir.path()), (std::vector<std::string>{"empty", "full", "full/inside"}));
}

// A writer killed before its commit leaves its temporary folders; the start-up sweep takes them
// whole, and never those of a writer that is alive.
TEST(DurableTree, TheSweepTakesTheFoldersOfADeadWriterOnly) {
  TempDir dir;
  fs::create_directories(dir / "tiles");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DurableTree tree;
    auto folder = tree.start_folder(dir / "tiles/2");
    if (!folder || ::mkdir((*folder / "000").c_str(), 0777) != 0) ::_exit(1);
    if (!tree.create_file(*folder / "000", "1.gph", true, 0644) || !tree.close_file()) ::_exit(2);
    if (!tree.create_file(dir / "tiles", "a.gph", false, 0644) || !tree.close_file()) ::_exit(3);
    ::_exit(0);  // dies with everything uncommitted
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(names_below(dir / "tiles").size(), 5u) << "two temporary folders with what they hold";

  DurableTree live;
  auto held = live.start_folder(dir / "tiles/3");
  ASSERT_TRUE(held);
  ASSERT_TRUE(live.create_file(dir / "tiles", "b.gph", false, 0644));
  ASSERT_TRUE(live.close_file());

  EXPECT_EQ(remove_stale_temps_below(dir.path()), 2u);
  EXPECT_TRUE(fs::exists(*held));
  ASSERT_TRUE(live.commit());
  EXPECT_EQ(names_below(dir / "tiles"), (std::vector<std::string>{"3", "b.gph"}));
}

}  // namespace
}  // namespace tovra::test
