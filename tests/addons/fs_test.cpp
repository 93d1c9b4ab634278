#include <gtest/gtest.h>

#include <fstream>

#include "addons/harness.h"
#include "framework/addons/fs/fs_scope.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

struct FileSystem : ::testing::Test {
  AddonHarness h;
  TempDir outside;
  fs::path data;
  void SetUp() override {
    h.make_headless();
    data = h.data_home.data_dir();
    fs::create_directories(data / "poi-data");
    std::ofstream(data / "poi-data" / "a.txt") << "line one\nline two\n";
    std::ofstream(outside.path() / "secret.txt") << "secret";
  }
  Json at(const fs::path& p) { return {{"path", p.string()}}; }
};

TEST_F(FileSystem, ReadsAndWritesInsideTheDataDirectory) {
  EXPECT_EQ(h.ok("plugin:fs|exists", at(data / "poi-data/a.txt")), OrderedJson(true));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file", at(data / "poi-data/a.txt")), OrderedJson("line one\nline two\n"));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file", {{"path", "poi-data/a.txt"}, {"options", {{"baseDir", "resource"}}}}),
            OrderedJson("line one\nline two\n"));
  h.ok("plugin:fs|mkdir", {{"path", (data / "x/y").string()}, {"options", {{"recursive", true}}}});
  h.ok("plugin:fs|write_file", {{"path", (data / "x/y/b.bin").string()}, {"data", {1, 2, 255}}});
  EXPECT_EQ(h.ok("plugin:fs|read_file", at(data / "x/y/b.bin")), OrderedJson::array({1, 2, 255}));
  auto entries = h.ok("plugin:fs|read_dir", at(data / "x/y"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "b.bin");

  auto rid = h.ok("plugin:fs|open", {{"path", (data / "log.txt").string()}, {"options", {{"write", true}, {"create", true}}}});
  EXPECT_EQ(h.ok("plugin:fs|write", {{"rid", rid}, {"data", {104, 105}}}), OrderedJson(2));
  h.ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(h.ok("plugin:fs|read_text_file", at(data / "log.txt")), OrderedJson("hi"));

  auto lines = h.ok("plugin:fs|read_text_file_lines", at(data / "poi-data/a.txt"));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), OrderedJson("line one"));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), OrderedJson("line two"));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), OrderedJson(nullptr));

  h.ok("plugin:fs|remove", {{"path", (data / "x").string()}, {"options", {{"recursive", true}}}});
  EXPECT_FALSE(fs::exists(data / "x"));
  EXPECT_TRUE(h.error("plugin:fs|read_text_file", at(data / "missing.txt")).starts_with("failed to open file at path: "));
}

TEST_F(FileSystem, NothingOutsideTheScope) {
  fs::create_symlink(outside.path(), data / "link-out");
  fs::create_symlink(outside.path() / "secret.txt", data / "poi-data" / "file-link");
  const fs::path refused[] = {
      outside.path() / "secret.txt",
      data / ".." / "other" / "x",
      data / "poi-data" / ".." / ".." / "x",
      data / "link-out" / "secret.txt",      // a link out of the scope
      data / "poi-data" / "file-link",       // a link to a file outside
      data / "link-out" / "new-file.txt",    // creating through a link
      fs::path("relative/path.txt"),
  };
  for (const auto& p : refused) {
    for (const char* command : {"plugin:fs|read_text_file", "plugin:fs|exists", "plugin:fs|remove"})
      EXPECT_EQ(h.error(command, at(p)), "forbidden path: " + p.string()) << command;
    EXPECT_EQ(h.error("plugin:fs|write_file", {{"path", p.string()}, {"data", {1}}}), "forbidden path: " + p.string());
  }
  EXPECT_EQ(h.error("plugin:fs|read_text_file", {{"path", "../secret.txt"}, {"options", {{"baseDir", "resource"}}}}),
            "forbidden path: " + (data / "../secret.txt").string());
  EXPECT_TRUE(fs::exists(outside.path() / "secret.txt"));
  EXPECT_FALSE(fs::exists(outside.path() / "new-file.txt"));
  // A link that stays inside the scope is fine.
  fs::create_symlink(data / "poi-data", data / "link-in");
  EXPECT_EQ(h.ok("plugin:fs|exists", at(data / "link-in" / "a.txt")), OrderedJson(true));
}

TEST_F(FileSystem, PickedPathsAreAddedExactly) {
  addons::picked_paths(*h.app).add(outside.path() / "secret.txt");
  EXPECT_EQ(h.ok("plugin:fs|read_text_file", at(outside.path() / "secret.txt")), OrderedJson("secret"));
  std::ofstream(outside.path() / "neighbour.txt") << "n";
  EXPECT_EQ(h.error("plugin:fs|read_text_file", at(outside.path() / "neighbour.txt")),
            "forbidden path: " + (outside.path() / "neighbour.txt").string());
}

TEST_F(FileSystem, GrantsDecideTheCommands) {
  auto refused = h.call("plugin:fs|copy_file", {{"fromPath", "a"}, {"toPath", "b"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command plugin:fs|copy_file not allowed by ACL");
  EXPECT_EQ(h.error("plugin:fs|scope-app-index"), "Command scope-app-index not found");
  EXPECT_EQ(h.error("plugin:fs|scope-app-recursive"), "Command scope-app-recursive not found");
}

TEST(FsGlob, ComponentsAndDepth) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"/d/**", "/d", true},        {"/d/**", "/d/a/b/c", true}, {"/d/**", "/dx/a", false},
      {"/d/*", "/d/a", true},       {"/d/*", "/d/a/b", false},   {"/d/*", "/d", false},
      {"/d", "/d", true},           {"/d", "/d/a", false},       {"/d/**/x", "/d/a/b/x", true},
      {"/d/**", "/d/../etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(addons::glob_path_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace tovra::test
