// DurableFile: the one way a file is replaced, and the sweep of stale temporary files.
#include "framework/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <optional>

#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

// Sorted because a directory is listed in no particular order. Hidden files are included, so a
// temporary file left behind shows up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DurableFile, ReplacesWholeOrNotAtAll) {
  TempDir dir;
  fs::path target = dir / "data.json";
  write_file(target, "old");
  ASSERT_TRUE(replace_file_contents(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});

  {
    auto file = DurableFile::create_beside(target);
    ASSERT_TRUE(file);
    EXPECT_TRUE(is_durable_temp_name(file->path().filename().string())) << file->path();
    // The sweep beside a target looks in the target's own folder, so the temporary file has to be
    // created there.
    EXPECT_EQ(file->path().parent_path(), dir.path());
    ASSERT_TRUE(file->write("unfinished", 10));
  }  // dropped without commit: the target keeps its content, the temporary file is gone
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});

  // Missing parent folders are not created. The system's error comes back as text with its number,
  // 2 being ENOENT.
  auto missing = replace_file_contents(dir / "no/such/folder/x", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A temporary name adds 13 bytes to the target's: a leading dot, another dot, six characters and
// ".part". With a NAME_MAX of 255, a name of 242 bytes still fits whole, while one of 255 must be
// shortened.
TEST(DurableFile, TemporaryNamesStayWithinTheNameLimit) {
  TempDir dir;
  std::string two_byte;
  while (two_byte.size() < NAME_MAX - 1) two_byte += "\xC3\xA9";
  // two_byte ends at 254 bytes, which is 127 whole characters, because the loop adds two bytes for
  // as long as the size is below 254.
  for (const auto& name : {std::string(NAME_MAX, 'x'), std::string(NAME_MAX - 13, 'y'), two_byte}) {
    SCOPED_TRACE(name.size());
    auto file = DurableFile::create_beside(dir / name);
    ASSERT_TRUE(file) << file.error();
    std::string temp = file->path().filename().string();
    EXPECT_LE(temp.size(), static_cast<size_t>(NAME_MAX));
    EXPECT_TRUE(is_durable_temp_name(temp));
    // The name's own part is a prefix of it, never cut inside a character.
    std::string kept = temp.substr(1, temp.size() - 13);
    // `kept` is the temporary name without its leading dot and its last 12 bytes: a dot, six
    // characters and ".part".
    EXPECT_TRUE(name.starts_with(kept)) << temp;
    if (kept.size() < name.size()) {
      // UTF-8 continuation bytes have the form 10xxxxxx, and masking with C0 gives 80 for exactly
      // those. The first byte left out must not be one, or the cut would have split a character.
      EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80u) << temp;
    }
    ASSERT_TRUE(file->write("z", 1));
    // The commit is given the full name, so shortening the temporary name does not affect the
    // final one.
    ASSERT_TRUE(file->commit(dir / name));
    EXPECT_EQ(read_file(dir / name), "z");
  }
}

TEST(DurableFile, NewFilesFollowTheUmask) {
  TempDir dir;
  ASSERT_TRUE(replace_file_contents(dir / "f", "x"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(DurableFile, TemporaryNamesAreRecognisedExactly) {
  struct Case {
    const char* name;
    bool ours;
  };
  // The accepted shape is a dot, a name that is not empty, a dot, exactly six letters or digits,
  // and ".part". "..Ab12Cd.part" fails for its empty name and ".a.db.Ab12C.part" for having only
  // five characters.
  for (auto [name, ours] : std::vector<Case>{{".a.db.Ab12Cd.part", true},
                                             {".x.000000.part", true},
                                             {"a.db.Ab12Cd.part", false},
                                             {".a.db.Ab1-Cd.part", false},
                                             {".a.db.Ab12C.part", false},
                                             {".a.db.part", false},
                                             {"..Ab12Cd.part", false},
                                             {".a.db.Ab12Cd.parts", false},
                                             {".Ab12Cd.part", false}}) {
    EXPECT_EQ(is_durable_temp_name(name), ours) << name;
  }
}

TEST(DurableFile, SweepsTakeOnlyAbandonedFilesOfOurNaming) {
  TempDir dir;
  fs::path target = dir / "map.pmtiles";
  // Stays open through all the sweeps, standing for a writer still at work; its name has the same
  // shape as the abandoned ones.
  auto live = DurableFile::create_beside(target);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write("in progress", 11));
  write_file(dir / ".map.pmtiles.Zz99zz.part", "abandoned");
  write_file(dir / ".other.pmtiles.Zz99zz.part", "abandoned, another target");
  write_file(dir / "map.pmtiles.Zz99zz.part", "not our naming");
  write_file(dir / "sub/deep/.tile.gph.a1b2c3.part", "abandoned below");
  // The explicit length of 35 keeps the text after the NUL byte, which is itself the last of the
  // 16 bytes that open an SQLite file.
  write_file(dir / "sub/streets.db.part", std::string("SQLite format 3\0 and a cut-off page", 35));
  write_file(dir / "sub/empty.db.part", "");
  write_file(dir / "sub/download.db.part", "PK\x03\x04 a zip the user named so");
  write_file(dir / "sub/notes.part", "the user's");
  write_file(dir / "elsewhere/.linked.a1b2c3.part", "behind a link");
  fs::create_directory_symlink(dir / "elsewhere", dir / "sub/link");

  // Just one file is both named after this target and abandoned.
  EXPECT_EQ(remove_stale_temps_beside(target), 1u);
  EXPECT_FALSE(fs::exists(dir / ".map.pmtiles.Zz99zz.part"));
  EXPECT_TRUE(fs::exists(dir / ".other.pmtiles.Zz99zz.part"));
  EXPECT_TRUE(fs::exists(live->path())) << "a live writer's file stays";

  // The three are the nested temporary file, the cut-off SQLite file and the empty one. A plain
  // ".db.part" name is not enough by itself: the zip has one too and stays because of its
  // contents.
  EXPECT_EQ(remove_stale_temps_below(dir / "sub"), 3u);
  EXPECT_FALSE(fs::exists(dir / "sub/deep/.tile.gph.a1b2c3.part"));
  EXPECT_FALSE(fs::exists(dir / "sub/streets.db.part"));
  EXPECT_FALSE(fs::exists(dir / "sub/empty.db.part"));
  EXPECT_TRUE(fs::exists(dir / "sub/download.db.part"));
  EXPECT_TRUE(fs::exists(dir / "sub/notes.part"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/.linked.a1b2c3.part")) << "links are not followed";

  // The linked file goes this time because the sweep starts above `elsewhere` and reaches it
  // through its real folder.
  EXPECT_EQ(remove_stale_temps_below(dir.path()), 2u);  // the other target's and the linked one
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(dir / "map.pmtiles.Zz99zz.part"));
  // A commit after all the sweeps shows that the live writer's file and its contents were left
  // intact.
  ASSERT_TRUE(live->commit(target));
  EXPECT_EQ(read_file(target), "in progress");
}

// Two shapes carry a number: a hidden name ending in ".number.tmp" or in ".update-number". No
// number is returned when the name before it is missing, or when the number is empty, zero, mixed
// with other characters or, as in the table, ten digits long.
TEST(DurableFile, EarlierTemporaryNamesAreRecognisedExactly) {
  struct Case {
    const char* name;
    std::optional<long> pid;
  } cases[] = {
      {".tovra-cache.json.9019.tmp", 9019},
      {".tovra-maps.desktop.17.tmp", 17},
      {".Tovra_Maps.AppImage.update-4242", 4242},
      {".a.b.c.123.tmp", 123},
      {"tovra-cache.json.9019.tmp", std::nullopt},  // not hidden
      {".tovra-cache.json.90x9.tmp", std::nullopt},
      {".9019.tmp", std::nullopt},
      {".x..tmp", std::nullopt},
      {".x.0.tmp", std::nullopt},
      {".x.update-", std::nullopt},
      {".x.update-12a", std::nullopt},
      {".x.1234567890.tmp", std::nullopt},
      {".hidden.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_temp_pid(c.name), c.pid) << c.name;
}

TEST(DurableFile, PrivateFilesKeepTheirMode) {
  TempDir dir;
  // The mode is passed explicitly here; 0600 grants nothing to group or others, so a usual mask
  // such as 022 takes nothing away from it.
  ASSERT_TRUE(replace_file_contents(dir / "secret.json", "{}", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tovra::test
