// extract_archive with tars made in the test (ustar, pax, GNU; hostile entries included) and
// delete_region.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include "fixture.h"

namespace tovra::test {
namespace {

// Builds tar bytes in memory, stores them in a scratch file, runs extract_archive on it through
// the command table and then inspects the disk, inside the destination and around it. A TarEntry
// list is turned into bytes by make_tar in the given order, and that order decides which links
// already exist when a later entry is unpacked. The destination is not emptied between calls, so
// tests that loop or need a clean start remove it themselves. The last test lays out region
// folders and links and drives delete_region over them case by case, each case seeing what the
// earlier ones left.
struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = File;
  std::string path;
  // File content for File, link target for Symlink and Hardlink; the other kinds ignore it.
  std::string data_or_target;
  int perm = 0644;
  time_t mtime = 1'600'000'000;
};

// Returns only the bytes written, not the whole buffer. The default pax format can carry long
// names that ustar cannot, so callers pick ustar only when their names are short.
std::string make_tar(const std::vector<TarEntry>& entries, int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) {
  // Room for 4194304 bytes. The memory writer does not grow the buffer, so headers, data and
  // padding together must fit in it.
  std::vector<char> buffer(4 << 20);
  // libarchive keeps a pointer to this and updates it while writing, so it has to live until the
  // archive is closed.
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format(a, format);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.perm));
    archive_entry_set_mtime(ae, e.mtime, 0);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size belongs to the tar header, so it is set before the header is written; the data
        // that follows has to match it.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data_or_target.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data_or_target.c_str());
        break;
      // A hard link is a regular entry with a link target. It gets no size and no data, because
      // the bytes belong to the file it names.
      case TarEntry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data_or_target.c_str());
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
    }
    // Anything short of ARCHIVE_OK fails the test here, for example a name the chosen format
    // cannot hold, instead of showing up later as a puzzling extraction result.
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == TarEntry::File) archive_write_data(a, e.data_or_target.data(), e.data_or_target.size());
    archive_entry_free(ae);
  }
  // Closing writes the end-of-archive blocks and flushes the last block, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Compresses in one step: the output is sized for the worst case first, and cut to the real length
// at the end.
std::string gzip(const std::string& data) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own wrapper.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible result, which is what lets a single deflate call with
  // Z_FINISH complete the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  // The cast only satisfies zlib's non-const pointer type; deflate reads the input and does not
  // change it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

mode_t perm_of(const fs::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  // The mask keeps the set-user, set-group and sticky bits as well as the nine permission bits. A
  // file left at 04640 would therefore not compare equal to 0640.
  return st.st_mode & 07777;
}

// Whole seconds, taken from the entry itself and not from a link's target.
time_t mtime_of(const fs::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mtime;
}

class Archives : public DownloadsTest {
 protected:
  // Overwrites the same input file on each call, so a test can extract several archives in turn.
  // What an earlier call left in dest_ stays there.
  Result<Json> extract(const std::string& tar) {
    write_file(archive_, tar);
    return call("extract_archive", {{"archivePath", archive_.string()}, {"destPath", dest_.string()}});
  }
  // Everything outside the destination that an escaping entry could have reached.
  void expect_nothing_outside() {
    // These are the names the escaping entries use. They are looked for beside the archive, in the
    // data directory and in routing-tiles, the places a climb of one or two levels or a link to
    // the scratch folder leads to.
    for (auto name : {"evil.txt", "evil2.txt", "outside", "payload", "hostname"}) {
      EXPECT_FALSE(fs::exists(scratch_.path() / name)) << name;
      EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
      EXPECT_FALSE(fs::exists(data_dir() / "routing-tiles" / name)) << name;
    }
  }
  // Declared before archive_, whose initialiser uses its path; members are initialised in
  // declaration order.
  TempDir scratch_;
  fs::path archive_ = scratch_.path() / "in.tar";
  // Two levels below the data directory, so `../x` lands in routing-tiles and `../../x` in the
  // data directory, both within reach of the checks above.
  fs::path dest_ = data_dir() / "routing-tiles" / "region";
};

TEST_F(Archives, UnpacksEveryHeaderFormat) {
  // The last part alone is 124 characters long, and its folder tiles/2/000 has no entry of its
  // own, so extraction has to create it.
  std::string long_name = "tiles/2/000/" + std::string(120, 'n') + ".gph";
  for (int format : {ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FORMAT_TAR_GNUTAR}) {
    SCOPED_TRACE(format);
    // Without this the second and third formats would be checked against files the first one
    // unpacked.
    fs::remove_all(dest_);
    std::vector<TarEntry> entries = {
        {TarEntry::Dir, "tiles", "", 0555, 1'500'000'000},
        {TarEntry::Dir, "tiles/2", "", 0750, 1'400'000'000},
        {TarEntry::File, "tiles/2/000.gph", "tile bytes", 04640, 1'300'000'000},
        {TarEntry::File, "tiles/2/empty.gph", "", 0600},
    };
    // A ustar header has 100 bytes for the name and can move only whole leading folders to its
    // prefix field, so a 124-character file name does not fit.
    if (format != ARCHIVE_FORMAT_TAR_USTAR) entries.push_back({TarEntry::File, long_name, "long", 0644});
    auto answer = extract(make_tar(entries, format));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_EQ(read_file(dest_ / "tiles/2/000.gph"), "tile bytes");
    EXPECT_EQ(read_file(dest_ / "tiles/2/empty.gph"), "");
    EXPECT_EQ(perm_of(dest_ / "tiles/2/000.gph"), 0640u) << "set-user bit dropped, the nine bits as they stand";
    EXPECT_EQ(perm_of(dest_ / "tiles"), 0555u) << "a folder's mode is applied after its contents";
    EXPECT_EQ(perm_of(dest_ / "tiles/2"), 0750u);
    EXPECT_EQ(mtime_of(dest_ / "tiles/2/000.gph"), 1'300'000'000);
    // Creating an entry in a folder changes the folder's time, so the stored time survives only if
    // it is set after the contents are in place.
    EXPECT_EQ(mtime_of(dest_ / "tiles"), 1'500'000'000);
    if (format != ARCHIVE_FORMAT_TAR_USTAR) {
      EXPECT_EQ(read_file(dest_ / long_name), "long");
    }
    // Turns 0555 into 0755. Without write permission on `tiles` an ordinary user could not remove
    // what is in it, and the next pass's remove_all would fail.
    fs::permissions(dest_ / "tiles", fs::perms::owner_all, fs::perm_options::add);
  }
}

// A climbing path does not fail the call: its entry is left out and the ones after it are still
// unpacked, which after.txt proves. A leading slash is dropped, so /abs/rooted.txt becomes
// abs/rooted.txt below the destination, and `.` parts vanish.
TEST_F(Archives, HostilePathsAreSkippedOrKeptInside) {
  auto answer = extract(make_tar({
      {TarEntry::File, "good.txt", "good"},
      {TarEntry::File, "../evil.txt", "evil"},
      {TarEntry::File, "sub/../../evil2.txt", "evil"},
      {TarEntry::File, "/abs/rooted.txt", "rooted"},
      {TarEntry::File, "./dot/./file.txt", "dotted"},
      {TarEntry::File, "after.txt", "after"},
  }));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_file(dest_ / "good.txt"), "good");
  EXPECT_EQ(read_file(dest_ / "abs/rooted.txt"), "rooted");
  EXPECT_EQ(read_file(dest_ / "dot/file.txt"), "dotted");
  EXPECT_EQ(read_file(dest_ / "after.txt"), "after");
  expect_nothing_outside();
}

// Unlike a climbing path, an outward link ends the whole extraction with an error. Whatever was
// unpacked before that point may remain, but no link in it may lead out.
TEST_F(Archives, LinksOutOfTheDestinationAreRefused) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
  };
  // `b/../outside` looks harmless as text, since `b/..` cancels out. With b linked to `.` it means
  // the parent of the destination, so links have to be followed when judging a target. The
  // reversed order is the harder case: when a is made b does not exist yet, and it is b that turns
  // a outward.
  std::vector<Case> cases = {
      {"absolute link", {{TarEntry::Symlink, "outside", "/etc"}}},
      {"relative link upward", {{TarEntry::Symlink, "outside", "../../outside"}}},
      {"link then file below it",
       {{TarEntry::Symlink, "evil", scratch_.path().string()}, {TarEntry::File, "evil/payload", "x"}}},
      {"link through a link to the destination",
       {{TarEntry::Symlink, "b", "."}, {TarEntry::Symlink, "a", "b/../outside"}}},
      {"link made outward by a later link", {{TarEntry::Symlink, "a", "b/../outside"}, {TarEntry::Symlink, "b", "."}}},
      {"hard link upward", {{TarEntry::Hardlink, "h", "../../../../../../etc/hostname"}}},
      {"hard link to an absolute path", {{TarEntry::Hardlink, "hostname", "/etc/hostname"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dest_);
    auto answer = extract(make_tar(tc.entries));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Failed to extract archive: ")) << answer.error();
    expect_nothing_outside();
    std::error_code ec;
    // If the destination was never created, the error code is set and the loop does not run. The
    // iterator does not enter linked folders, so the walk itself stays inside.
    for (auto it = fs::recursive_directory_iterator(dest_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      // The weak form also resolves links whose target does not exist.
      auto real = fs::weakly_canonical(it->path());
      EXPECT_TRUE(real.string().starts_with(fs::canonical(dest_).string())) << it->path() << " -> " << real;
    }
  }
}

// Entry order matters here: `current` has to exist as a link before current/more.gph is written
// through it into v2. A symbolic link's target counts from the link's own folder, while a hard
// link's target counts from the destination.
TEST_F(Archives, LinksInsideTheDestinationWork) {
  auto answer = extract(make_tar({
      {TarEntry::File, "v2/tile.gph", "tile"},
      {TarEntry::Symlink, "current", "v2"},
      {TarEntry::File, "current/more.gph", "more"},
      {TarEntry::Symlink, "v2/up", "../v2/tile.gph"},
      {TarEntry::Hardlink, "copy.gph", "v2/tile.gph"},
  }));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_file(dest_ / "v2/more.gph"), "more");
  EXPECT_EQ(read_file(dest_ / "v2/up"), "tile");
  // True only when both names refer to the same file on disk, so a copy with equal content would
  // fail.
  EXPECT_TRUE(fs::equivalent(dest_ / "copy.gph", dest_ / "v2/tile.gph"));
}

// link() copies a symbolic link itself; its relative target then reads from the new place. The
// data folder is the destination here, as when the interface unpacks routing tiles.
TEST_F(Archives, AHardLinkToASymbolicLinkIsJudgedWhereItLands) {
  fs::path tiles = data_dir() / "routing-tiles";
  // Read from deep/x, `../..` is the destination itself and is allowed. Read from the
  // destination's top level, where _manifests would be, the same text climbs past the data
  // directory to its parent.
  write_file(archive_, make_tar({
                           {TarEntry::Symlink, "deep/x/up", "../.."},
                           {TarEntry::Hardlink, "_manifests", "deep/x/up"},
                       }));
  auto answer = call("extract_archive", {{"archivePath", archive_.string()}, {"destPath", tiles.string()}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to extract archive: hard link `_manifests` points outside the destination");
  struct stat st;
  // lstat looks at the name itself, so a link is found even if its target is missing.
  EXPECT_NE(::lstat((tiles / "_manifests").c_str(), &st), 0) << "no outward link may stay behind";
  // The manifest the interface writes next stays inside the data directory.
  ASSERT_TRUE(call("write_data_file", {{"relativePath", "routing-tiles/_manifests/x.json"}, {"data", {123, 125}}}));
  // The bytes 123 and 125 are the two braces.
  EXPECT_EQ(read_file(tiles / "_manifests/x.json"), "{}");
  // This is where the manifest would have gone through an outward _manifests link.
  EXPECT_FALSE(fs::exists(data_dir().parent_path() / "x.json"));

  // A hard link to a link that stays inside from its new place is made.
  fs::remove_all(dest_);
  auto inside = extract(make_tar({
      {TarEntry::File, "v2/tile.gph", "tile"},
      {TarEntry::Symlink, "v2/current", "tile.gph"},
      {TarEntry::Hardlink, "v2/again", "v2/current"},
  }));
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(read_file(dest_ / "v2/again"), "tile");
}

// A link standing where a file should go is replaced by the file. A link out of the destination in
// the folder part of a path makes the extraction fail.
TEST_F(Archives, ExistingLinksAreReplacedOrRefusedNeverFollowed) {
  write_file(scratch_.path() / "target.txt", "outside content");
  fs::create_directories(dest_);
  fs::create_symlink(scratch_.path() / "target.txt", dest_ / "file.txt");
  auto replaced = extract(make_tar({{TarEntry::File, "file.txt", "new"}}));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_FALSE(fs::is_symlink(dest_ / "file.txt"));
  EXPECT_EQ(read_file(dest_ / "file.txt"), "new");
  // Unchanged content shows that the link was replaced and not written through.
  EXPECT_EQ(read_file(scratch_.path() / "target.txt"), "outside content");

  // Followed, planted/payload would become `payload` in the scratch folder, one of the names
  // expect_nothing_outside looks for.
  fs::create_symlink(scratch_.path(), dest_ / "planted");
  auto refused = extract(make_tar({{TarEntry::File, "planted/payload", "x"}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to extract archive: "));
  expect_nothing_outside();
}

TEST_F(Archives, SpecialFilesBecomePlainFiles) {
  auto answer =
      extract(make_tar({{TarEntry::Fifo, "pipe", ""}, {TarEntry::CharDevice, "null", ""}}, ARCHIVE_FORMAT_TAR_USTAR));
  ASSERT_TRUE(answer) << answer.error();
  // symlink_status reports the type of the entry itself, so a link to a regular file would not
  // pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "pipe")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "null")));
}

TEST_F(Archives, UnreadableArchives) {
  auto missing =
      call("extract_archive", {{"archivePath", (scratch_.path() / "none.tar").string()}, {"destPath", dest_.string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open archive: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dest_)) << "the destination is not created for a missing archive";

  // Compressed input is not unpacked but reported as an extraction failure. The archive could be
  // opened, so the destination exists afterwards, unlike in the missing-file case.
  auto gz = extract(gzip(make_tar({{TarEntry::File, "a.txt", "a"}})));
  ASSERT_FALSE(gz);
  EXPECT_TRUE(gz.error().starts_with("Failed to extract archive: ")) << gz.error();
  EXPECT_TRUE(fs::is_directory(dest_));
  EXPECT_FALSE(fs::exists(dest_ / "a.txt"));

  auto garbage = extract(std::string(3000, 'x'));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Failed to extract archive: ")) << garbage.error();

  // The cut at 20000 bytes falls inside the content of big.bin, after a complete header that
  // promises 100000 bytes.
  std::string truncated = make_tar({{TarEntry::File, "big.bin", std::string(100000, 'b')}});
  auto cut = extract(truncated.substr(0, 20000));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Failed to extract archive: ")) << cut.error();

  // A tar ends with two zero blocks of 512 bytes, so 1024 zeros are the smallest empty archive.
  // 10240 is the same archive padded to the usual record of 20 blocks.
  for (size_t zeros : {1024u, 10240u}) {
    fs::remove_all(dest_);
    auto empty = extract(std::string(zeros, '\0'));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(fs::is_directory(dest_));
  }
}

class Regions : public DownloadsTest {};

// The cases share one folder tree. The refused ones come first, so `ca` is still there when its
// own case runs, and other/keep.gph has to survive every case.
TEST_F(Regions, DeleteRegionRemovesOneRegionOfOneType) {
  TempDir outside;
  write_file(outside.path() / "keep.txt", "keep");
  fs::path folder = data_dir() / "routing-tiles";
  write_file(folder / "ca/2/000/1.gph", "tile");
  // A link inside a region, and below a region that is itself a link: both have to go as links,
  // leaving keep.txt behind them alone.
  fs::create_directory_symlink(outside.path(), folder / "ca/linked");
  write_file(folder / "tx.tar", "pack");
  fs::create_directory_symlink(outside.path(), folder / "nv");
  write_file(folder / "other/keep.gph", "other");

  struct Case {
    std::string region, type;
    // The start of the expected error; without a value the call has to succeed.
    std::optional<std::string> error;
    fs::path removed;
  };
  // A region that does not exist counts as deleted. The type is matched with its case, and a
  // region may be a folder, a single file such as tx.tar or a link.
  std::vector<Case> cases = {
      {"ca", "Routing", "Invalid data type: Routing", {}},
      {"", "routing", "Invalid path: ", {}},
      {"../map-tiles", "routing", "Invalid path: ", {}},
      {"/abs", "routing", "Invalid path: ", {}},
      {"never", "routing", std::nullopt, {}},
      {"ca", "routing", std::nullopt, folder / "ca"},
      {"tx.tar", "routing", std::nullopt, folder / "tx.tar"},
      {"nv", "routing", std::nullopt, folder / "nv"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.region + "/" + tc.type);
    auto answer = call("delete_region", {{"regionId", tc.region}, {"dataType", tc.type}});
    if (tc.error) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(*tc.error)) << answer.error();
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, Json(nullptr));
      if (!tc.removed.empty()) {
        // Looks at the name itself, so a link left behind would still be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tc.removed)));
      }
    }
    // An empty region id would otherwise mean the routing-tiles folder as a whole.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(read_file(folder / "other/keep.gph"), "other");
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "keep") << "link targets are never touched";
  }
}

}  // namespace
}  // namespace tovra::test
