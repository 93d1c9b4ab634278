#include "downloads/tar_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "downloads/archive_library.h"
#include "downloads/file_util.h"
#include "framework/durable_tree.h"

namespace tovra::downloads {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReadBlock = 64 << 10;
constexpr int kMaxLinks = 40;

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The entry's path below the destination: "/" and "." components dropped. None when a ".."
// component makes the entry one to skip.
std::optional<std::string> clean_entry_path(std::string_view raw) {
  std::string out;
  for (auto& part : split(raw)) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

bool is_within(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
  return p.size() == r.size() || p[r.size()] == '/' || r == "/";
}

struct HeldDirectory {
  std::string path;
  mode_t perm;
  bool has_mtime;
  timespec mtime;
};

// Where the entries of one folder of the archive are written: the folder itself when it existed
// before (its files then go through the tree's temporary folder inside it), or the temporary
// folder of a new folder, where they take their final names at once.
struct Place {
  fs::path dir;
  bool staged;
};

// Temporary folders held open before the tree is committed: well below any descriptor limit.
constexpr size_t kMaxFoldersHeld = 256;

class Unpacker {
 public:
  Unpacker(const ArchiveLibrary& lib, fs::path dest, fs::path real_dest)
      : lib_(lib), dest_(std::move(dest)), real_dest_(std::move(real_dest)) {}
  ~Unpacker() {
    if (reader_) lib_.archive_read_free(reader_);
    if (writer_) lib_.archive_write_free(writer_);
  }

  Result<void> run(int fd) {
    auto done = unpack_all(fd);
    if (!done) {
      // What was unpacked whole before the failure stays, as with any unpacking; the entry that
      // failed never reaches its name.
      tree_.discard_file();
      (void)commit();
      return done;
    }
    TRY_VOID(commit());
    TRY_VOID(apply_directories());
    return check_links();
  }

 private:
  Result<void> unpack_all(int fd) {
    reader_ = lib_.archive_read_new();
    writer_ = lib_.archive_write_disk_new();
    if (!reader_ || !writer_) return fail("could not start the tar reader");
    // Plain tar only: a compressed archive is no archive here.
    lib_.archive_read_support_filter_none(reader_);
    lib_.archive_read_support_format_tar(reader_);
    lib_.archive_read_support_format_gnutar(reader_);
    lib_.archive_read_support_format_empty(reader_);
    // Regular files are written through the tree (write_file); safe writes cover the links and
    // special files that libarchive writes.
    lib_.archive_write_disk_set_options(
        writer_, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SAFE_WRITES);
    if (lib_.archive_read_open_fd(reader_, fd, kReadBlock) != ARCHIVE_OK) return fail(reader_error());

    for (;;) {
      archive_entry* entry = nullptr;
      int rc = lib_.archive_read_next_header(reader_, &entry);
      if (rc == ARCHIVE_EOF) return {};
      if (rc == ARCHIVE_RETRY) continue;
      if (rc < ARCHIVE_WARN) return fail(reader_error());
      TRY_VOID(unpack(entry));
    }
  }

  std::string reader_error() const {
    const char* text = lib_.archive_error_string(reader_);
    return text ? text : "unreadable archive";
  }
  std::string writer_error() const {
    const char* text = lib_.archive_error_string(writer_);
    return text ? text : "write failed";
  }

  // Everything written so far into its place (one sync of the file system, then the renames).
  Result<void> commit() {
    places_.clear();
    if (auto done = tree_.commit(); !done) return fail(fmt::format("failed to write {}", done.error()));
    return {};
  }

  // Checks the folder `walked` of the destination as it stands: a symbolic link must lead inside
  // the destination, anything else must be a folder. False when nothing is there.
  Result<bool> check_existing(const fs::path& at, const std::string& walked) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(fmt::format("failed to inspect `{}`: {}", walked, os_error_text(errno)));
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      auto real = resolve_path(at);
      if (!real || !is_within(*real, real_dest_))
        return fail(fmt::format("`{}` leads outside the destination through a symbolic link", walked));
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(fmt::format("`{}` is not a directory", walked));
    }
    return true;
  }

  // Makes sure the folders of `rel` exist below the destination, in place, checking every symbolic
  // link on the way: a link unpacked earlier can never carry a later entry outside. For what
  // libarchive writes and for the folders of the archive, after the tree is committed.
  Result<void> ensure_folders(const std::string& rel) {
    if (rel.empty() || verified_.contains(rel)) return {};
    fs::path at = dest_;
    std::string walked;
    for (auto& part : split(rel)) {
      at /= part;
      walked += walked.empty() ? part : "/" + part;
      if (verified_.contains(walked)) continue;
      if (!TRY(check_existing(at, walked)) && ::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(fmt::format("failed to create `{}`: {}", walked, os_error_text(errno)));
      verified_.insert(walked);
    }
    return {};
  }

  // The place of the folder `rel` for a regular file: folders that exist are checked as above; the
  // first missing one is started in the tree, and those below it are made inside it.
  Result<Place> place_of(const std::string& rel) {
    if (auto found = places_.find(rel); found != places_.end()) return found->second;
    Place place{dest_, false};
    std::string walked;
    for (auto& part : split(rel)) {
      walked += walked.empty() ? part : "/" + part;
      if (auto found = places_.find(walked); found != places_.end()) {
        place = found->second;
        continue;
      }
      if (place.staged) {
        place.dir /= part;
        if (::mkdir(place.dir.c_str(), 0777) != 0) {
          struct stat st;
          if (errno != EEXIST || ::lstat(place.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(fmt::format("`{}` is not a directory", walked));
        }
      } else {
        fs::path at = dest_ / walked;
        if (TRY(check_existing(at, walked))) {
          place.dir = std::move(at);
        } else {
          // A file of this name unpacked earlier is still on its way to its name.
          if (tree_.file_pending(at)) return fail(fmt::format("`{}` is not a directory", walked));
          auto started = tree_.start_folder(at);
          if (!started) return fail(fmt::format("failed to create `{}`: {}", walked, started.error()));
          place = {std::move(*started), true};
        }
      }
      places_.emplace(walked, place);
    }
    places_.emplace(rel, place);
    return place;
  }

  // Whether a link at `rel` with `target` stays inside the destination: judged on the names
  // alone and on the folders as they now stand.
  bool link_stays_inside(const std::string& rel, const std::string& target) const {
    if (target.empty() || target.front() == '/') return false;
    auto parts = split(rel);
    parts.pop_back();
    for (auto& part : split(target)) {
      if (part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
    fs::path parent = fs::path(rel).parent_path();
    auto real = resolve_path(dest_ / parent / target);
    return real && is_within(*real, real_dest_);
  }

  Result<void> unpack(archive_entry* entry) {
    const char* raw_name = lib_.archive_entry_pathname(entry);
    if (!raw_name) return {};
    std::string raw = raw_name;
    auto rel = clean_entry_path(raw);
    if (!rel || rel->empty()) return {};

    mode_t type = lib_.archive_entry_filetype(entry);
    const char* hardlink = lib_.archive_entry_hardlink(entry);
    // Old-format archives mark folders only by a trailing "/".
    if (type == AE_IFDIR || (type == AE_IFREG && !hardlink && raw.back() == '/')) {
      HeldDirectory dir{*rel,
                        static_cast<mode_t>(lib_.archive_entry_perm(entry) & 0777),
                        lib_.archive_entry_mtime_is_set(entry) != 0,
                        {lib_.archive_entry_mtime(entry), lib_.archive_entry_mtime_nsec(entry)}};
      held_.push_back(std::move(dir));
      return {};
    }
    if (type == AE_IFREG && !hardlink) return write_file(entry, *rel);

    // Links and everything else libarchive writes go in place, after the files before them.
    TRY_VOID(commit());
    TRY_VOID(ensure_folders(fs::path(*rel).parent_path().string()));
    fs::path out = dest_ / *rel;

    if (hardlink) {
      auto source = clean_entry_path(hardlink);
      if (!source || source->empty()) return fail(fmt::format("hard link `{}` points outside the destination", raw));
      // The source's folder is resolved, the source itself is not: link() never follows a
      // symbolic link, it copies the link, whose relative target then reads from the new place.
      fs::path source_path = dest_ / *source;
      auto real = resolve_path(source_path.parent_path());
      if (!real || !is_within(*real / source_path.filename(), real_dest_))
        return fail(fmt::format("hard link `{}` points outside the destination", raw));
      struct stat st;
      if (::lstat(source_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        ssize_t n = ::readlink(source_path.c_str(), buf, sizeof buf);
        if (n < 0 || !link_stays_inside(*rel, std::string(buf, static_cast<size_t>(n))))
          return fail(fmt::format("hard link `{}` points outside the destination", raw));
        verified_.clear();  // a new symbolic link: folders may now be reached another way
      }
      links_.push_back(*rel);  // checked again at the end, like every link
      lib_.archive_entry_set_hardlink(entry, source_path.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = lib_.archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target))
        return fail(
            fmt::format("symbolic link `{}` -> `{}` points outside the destination", raw, target ? target : ""));
      links_.push_back(*rel);
      verified_.clear();  // folders seen so far may now be reached another way
    } else {
      // Devices, pipes, sockets and unknown kinds become plain files with the entry's data.
      lib_.archive_entry_set_filetype(entry, AE_IFREG);
    }
    lib_.archive_entry_set_pathname(entry, out.c_str());
    lib_.archive_entry_set_perm(entry, lib_.archive_entry_perm(entry) & 0777);

    if (lib_.archive_write_header(writer_, entry) < ARCHIVE_WARN) return fail(writer_error());
    if (lib_.archive_entry_size(entry) > 0 || lib_.archive_entry_size_is_set(entry) == 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rc = lib_.archive_read_data_block(reader_, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(reader_error());
        if (lib_.archive_write_data_block(writer_, block, size, offset) < ARCHIVE_WARN) return fail(writer_error());
      }
    }
    if (lib_.archive_write_finish_entry(writer_) < ARCHIVE_WARN) return fail(writer_error());
    return {};
  }

  // A regular file goes through the tree: written under a name nobody reads, it reaches its final
  // name whole at the next commit. An existing link in its place is replaced, never followed.
  Result<void> write_file(archive_entry* entry, const std::string& rel) {
    auto failed = [&](std::string_view what, const std::string& text) {
      return fail(fmt::format("failed to {} `{}`: {}", what, rel, text));
    };
    if (tree_.folders_held() >= kMaxFoldersHeld) TRY_VOID(commit());
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    std::string_view name =
        slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    Place place = TRY(place_of(folder));
    auto created =
        tree_.create_file(place.dir, name, place.staged, static_cast<mode_t>(lib_.archive_entry_perm(entry) & 0777));
    if (!created) return failed("create", created.error());
    int fd = *created;
    const void* block;
    size_t size;
    la_int64_t offset;
    la_int64_t end = 0;
    for (;;) {
      int rc = lib_.archive_read_data_block(reader_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return fail(reader_error());
      // Blocks carry their offsets: the holes of a sparse entry stay holes.
      auto* p = static_cast<const char*>(block);
      while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("write", os_error_text(errno));
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
      end = std::max(end, offset);
    }
    // Only a sparse entry that ends in a hole is shorter than its size so far.
    if (lib_.archive_entry_size_is_set(entry) && end < lib_.archive_entry_size(entry) &&
        ::ftruncate(fd, lib_.archive_entry_size(entry)) != 0)
      return failed("write", os_error_text(errno));
    if (lib_.archive_entry_mtime_is_set(entry)) {
      timespec times[2] = {{0, UTIME_NOW}, {lib_.archive_entry_mtime(entry), lib_.archive_entry_mtime_nsec(entry)}};
      if (lib_.archive_entry_atime_is_set(entry))
        times[0] = {lib_.archive_entry_atime(entry), lib_.archive_entry_atime_nsec(entry)};
      if (::futimens(fd, times) != 0) return failed("set the time of", os_error_text(errno));
    }
    if (auto closed = tree_.close_file(); !closed) return failed("write", closed.error());
    return {};
  }

  // Folders last, deepest first, so a folder's own mode never blocks unpacking into it.
  Result<void> apply_directories() {
    std::sort(held_.begin(), held_.end(), [](const auto& a, const auto& b) { return a.path > b.path; });
    for (const auto& dir : held_) {
      TRY_VOID(ensure_folders(dir.path));
      fs::path at = dest_ / dir.path;
      if (::chmod(at.c_str(), dir.perm) != 0)
        return fail(fmt::format("failed to set permissions of `{}`: {}", dir.path, os_error_text(errno)));
      if (dir.has_mtime) {
        timespec times[2] = {{0, UTIME_OMIT}, dir.mtime};
        if (::utimensat(AT_FDCWD, at.c_str(), times, 0) != 0)
          return fail(fmt::format("failed to set the time of `{}`: {}", dir.path, os_error_text(errno)));
      }
    }
    return {};
  }

  // A link that the entries after it turned outward (through another link) is taken away.
  Result<void> check_links() {
    for (const auto& rel : links_) {
      fs::path at = dest_ / rel;
      struct stat st;
      if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      auto real = resolve_path(at);
      if (!real || !is_within(*real, real_dest_)) {
        ::unlink(at.c_str());
        return fail(fmt::format("symbolic link `{}` points outside the destination", rel));
      }
    }
    return {};
  }

  const ArchiveLibrary& lib_;
  fs::path dest_;
  fs::path real_dest_;
  archive* reader_ = nullptr;
  archive* writer_ = nullptr;
  std::vector<HeldDirectory> held_;
  std::vector<std::string> links_;
  std::unordered_set<std::string> verified_;       // folders checked in place
  std::unordered_map<std::string, Place> places_;  // folders' places until the next commit
  DurableTree tree_;
};

}  // namespace

std::optional<fs::path> resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> todo = split(absolute.native());
  std::reverse(todo.begin(), todo.end());
  fs::path at = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    if (!missing) {
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return std::nullopt;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        std::string target(buf, static_cast<size_t>(n));
        auto parts = split(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
        if (!target.empty() && target.front() == '/') at = "/";
        continue;
      }
    }
    at = std::move(next);
  }
  return at;
}

Result<void> extract_tar(const fs::path& archive, const fs::path& dest) {
  const auto& lib = archive_library();
  if (!lib) return fail(fmt::format("Failed to extract archive: {}", lib.error()));
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open archive: {}", os_error_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(fmt::format("Failed to create dest directory: {}", os_error_text(ec)));
  fs::path absolute_dest = fs::absolute(dest, ec).lexically_normal();
  auto real_dest = resolve_path(absolute_dest);
  if (!real_dest) return fail(fmt::format("Failed to create dest directory: {}", os_error_text(ELOOP)));
  // lexically_normal may leave a trailing separator; the joins below want the plain form.
  if (absolute_dest.has_filename() == false && absolute_dest != absolute_dest.root_path())
    absolute_dest = absolute_dest.parent_path();

  Unpacker unpacker(*lib, absolute_dest, *real_dest);
  if (auto done = unpacker.run(fd); !done) return fail(fmt::format("Failed to extract archive: {}", done.error()));
  // The renames and the folders' modes reach the disk before the extraction is reported complete.
  if (auto synced = sync_file_system(absolute_dest); !synced)
    return fail(fmt::format("Failed to extract archive: {}", synced.error()));
  return {};
}

}  // namespace tovra::downloads
