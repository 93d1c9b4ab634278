#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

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

  auto rid =
      h.ok("plugin:fs|open", {{"path", (data / "log.txt").string()}, {"options", {{"write", true}, {"create", true}}}});
  EXPECT_EQ(h.ok("plugin:fs|write", {{"rid", rid}, {"data", {104, 105}}}), OrderedJson(2));
  h.ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(h.ok("plugin:fs|read_text_file", at(data / "log.txt")), OrderedJson("hi"));

  auto lines = h.ok("plugin:fs|read_text_file_lines", at(data / "poi-data/a.txt"));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), OrderedJson("line one"));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), OrderedJson("line two"));
  EXPECT_EQ(h.ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), OrderedJson(nullptr));

  h.ok("plugin:fs|remove", {{"path", (data / "x").string()}, {"options", {{"recursive", true}}}});
  EXPECT_FALSE(fs::exists(data / "x"));
  EXPECT_TRUE(
      h.error("plugin:fs|read_text_file", at(data / "missing.txt")).starts_with("failed to open file at path: "));
}

TEST_F(FileSystem, NothingOutsideTheScope) {
  fs::create_symlink(outside.path(), data / "link-out");
  fs::create_symlink(outside.path() / "secret.txt", data / "poi-data" / "file-link");
  const fs::path refused[] = {
      outside.path() / "secret.txt",      data / ".." / "other" / "x", data / "poi-data" / ".." / ".." / "x",
      data / "link-out" / "secret.txt",    // a link out of the scope
      data / "poi-data" / "file-link",     // a link to a file outside
      data / "link-out" / "new-file.txt",  // creating through a link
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

// Links of every shape, for the commands that create files. A link is followed only when where
// it leads, and every link on the way, stays inside the scope.
TEST_F(FileSystem, LinksOfEveryShapeCannotCreateFilesOutside) {
  const fs::path out = outside.path();
  fs::create_directories(out / "existing-dir");
  fs::create_symlink(out / "new-1.txt", data / "dangling");                          // dangling, absolute
  fs::create_symlink(fs::relative(out, data) / "new-2.txt", data / "dangling-rel");  // dangling, relative with ".."
  fs::create_symlink(data / "chain-2", data / "chain-1");                            // a chain that ends outside
  fs::create_symlink(out / "new-3.txt", data / "chain-2");
  fs::create_symlink("../poi-data/../../" + fs::relative(out, data.parent_path()).string() + "/new-4.txt",
                     data / "poi-data" / "dotdot");                                       // ".." inside the target
  fs::create_symlink(out / "missing-dir", data / "dangling-dir");                         // a folder that is not there
  fs::create_symlink(out / "existing-dir", data / "dir-out");                             // a folder outside
  fs::create_symlink(data / "poi-data" / "a.txt", data / "in-file");                      // a file inside
  fs::create_symlink(data / "poi-data" / "made-through-link.txt", data / "in-dangling");  // dangling, inside
  fs::create_symlink("in-dangling", data / "in-chain");                                   // a chain that stays inside
  fs::create_symlink("loop-b", data / "loop-a");                                          // a circle
  fs::create_symlink("loop-a", data / "loop-b");
  struct Case {
    fs::path path;
    bool allowed;
    fs::path lands;  // where the bytes end up when allowed
  } cases[] = {
      {data / "dangling", false, {}},
      {data / "dangling-rel", false, {}},
      {data / "chain-1", false, {}},
      {data / "poi-data" / "dotdot", false, {}},
      {data / "dangling-dir" / "x.txt", false, {}},
      {data / "dir-out" / "x.txt", false, {}},
      {data / "loop-a", false, {}},
      {data / "in-file", true, data / "poi-data" / "a.txt"},
      {data / "in-dangling", true, data / "poi-data" / "made-through-link.txt"},
      {data / "in-chain", true, data / "poi-data" / "made-through-link.txt"},
  };
  for (const auto& c : cases) {
    Json write = {{"path", c.path.string()}, {"data", {104, 105}}};
    Json create = {{"path", c.path.string()}, {"options", {{"write", true}, {"create", true}}}};
    if (!c.allowed) {
      EXPECT_EQ(h.error("plugin:fs|write_file", write), "forbidden path: " + c.path.string()) << c.path;
      EXPECT_EQ(h.error("plugin:fs|open", create), "forbidden path: " + c.path.string()) << c.path;
      EXPECT_EQ(h.error("plugin:fs|mkdir", {{"path", c.path.string()}, {"options", {{"recursive", true}}}}),
                "forbidden path: " + c.path.string())
          << c.path;
      continue;
    }
    h.ok("plugin:fs|write_file", write);
    EXPECT_EQ(read_file(c.lands), "hi") << c.path;
    auto rid = h.ok("plugin:fs|open", create);
    h.ok("plugin:resources|close", {{"rid", rid}});
  }
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(out)) found.insert(e.path().string());
  EXPECT_EQ(found, (std::set<std::string>{(out / "existing-dir").string(), (out / "secret.txt").string()}))
      << "a file was created outside the scope";
}

// A link put in place between the check and the open is not followed.
TEST_F(FileSystem, ALinkMadeAfterTheCheckIsNotFollowed) {
  std::vector<fs::path> allow{data / "**"};
  auto real = addons::checked_path(*h.app, data / "late.txt", allow, {});
  ASSERT_TRUE(real) << real.error();
  fs::create_symlink(outside.path() / "late.txt", data / "late.txt");
  auto fd = addons::open_in_scope(*h.app, *real, O_WRONLY | O_CREAT, 0644, allow, {}, data / "late.txt");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), "forbidden path: " + (data / "late.txt").string());
  EXPECT_FALSE(fs::exists(outside.path() / "late.txt"));
}

TEST_F(FileSystem, OptionsOfTheWrongTypeAreArgumentErrors) {
  for (Json mode : {Json("0644"), Json(-1), Json(1.5), Json(070000), Json::array()}) {
    auto error = h.error("plugin:fs|write_file",
                         {{"path", (data / "m.txt").string()}, {"data", {1}}, {"options", {{"mode", mode}}}});
    EXPECT_TRUE(error.starts_with("invalid args `options` for command `plugin:fs|write_file`: "))
        << mode.dump() << ": " << error;
    error = h.error("plugin:fs|open", {{"path", (data / "m.txt").string()},
                                       {"options", {{"create", true}, {"write", true}, {"mode", mode}}}});
    EXPECT_TRUE(error.starts_with("invalid args `options` for command `plugin:fs|open`: "))
        << mode.dump() << ": " << error;
  }
  EXPECT_FALSE(fs::exists(data / "m.txt"));
  h.ok("plugin:fs|write_file", {{"path", (data / "m.txt").string()}, {"data", {1}}, {"options", {{"mode", 0600}}}});
  EXPECT_EQ(fs::status(data / "m.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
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
      {"/d/**", "/d", true},         {"/d/**", "/d/a/b/c", true},   {"/d/**", "/dx/a", false}, {"/d/*", "/d/a", true},
      {"/d/*", "/d/a/b", false},     {"/d/*", "/d", false},         {"/d", "/d", true},        {"/d", "/d/a", false},
      {"/d/**/x", "/d/a/b/x", true}, {"/d/**", "/d/../etc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addons::glob_path_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace tovra::test
