#include "framework/durable_tree.h"

#include "framework/durable_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tovra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".part";
constexpr size_t kRandomLength = 6;
constexpr size_t kTempOverhead = 2 + kRandomLength + kSuffix.size();
constexpr int kCreateAttempts = 8;
// The temporary folder of new files for a folder that exists: ".new.XXXXXX.part".
constexpr std::string_view kFilesFolderBase = "new";

// `name` cut so that the temporary name fits NAME_MAX, never inside a UTF-8 sequence.
std::string shortened(std::string_view name) {
  constexpr size_t budget = NAME_MAX - kTempOverhead;
  if (name.size() <= budget) return std::string(name);
  size_t cut = budget;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

DurableTree::DurableTree() : random_(std::random_device{}()) {}

DurableTree::~DurableTree() { drop_uncommitted(); }

Result<fs::path> DurableTree::make_locked_folder(const fs::path& parent, std::string_view name, mode_t mode) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string prefix = "." + shortened(name) + ".";
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string temp = prefix;
    for (size_t i = 0; i < kRandomLength; ++i) temp.push_back(kAlphabet[random_() % (sizeof kAlphabet - 1)]);
    temp += kSuffix;
    fs::path path = parent / temp;
    if (::mkdir(path.c_str(), mode) != 0) {
      last_error = errno;
      if (errno == EEXIST) continue;
      return fail(os_error_text(errno));
    }
    // Locked before anything is written into it, and still under its name once locked: a sweep
    // that took the empty folder in between makes us start another.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    struct stat held, named;
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (taken || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) {
      ::close(fd);
      last_error = EEXIST;
      continue;
    }
    locks_.push_back(fd);
    return path;
  }
  return fail(os_error_text(last_error));
}

Result<fs::path> DurableTree::start_folder(const fs::path& final_path) {
  // Made as any new folder is (0777 cut by the umask); the caller sets modes afterwards.
  fs::path temp = TRY(make_locked_folder(final_path.parent_path(), final_path.filename().native(), 0777));
  moves_.push_back({temp, final_path, true});
  return temp;
}

Result<fs::path> DurableTree::files_folder_of(const fs::path& folder) {
  auto found = files_folders_.find(folder.native());
  if (found != files_folders_.end()) return found->second;
  fs::path temp = TRY(make_locked_folder(folder, kFilesFolderBase, 0700));
  files_folders_.emplace(folder.native(), temp);
  return temp;
}

Result<int> DurableTree::create_file(const fs::path& folder, std::string_view name, bool staged, mode_t perm) {
  if (open_fd_ >= 0) discard_file();
  fs::path in = staged ? folder : TRY(files_folder_of(folder));
  fs::path path = in / name;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), kFlags, perm);
  if (fd < 0 && errno == EEXIST) {
    // The same name started again: the later file wins, as in any unpacking. Inside a started
    // folder an empty folder of that name gives way too.
    struct stat st;
    bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0)
      fd = ::open(path.c_str(), kFlags, perm);
    else if (folder)
      errno = EISDIR;
  }
  if (fd < 0) return fail(os_error_text(errno));
  // Only when the umask took bits away: the mode given to open is then not the mode wanted.
  if ((perm & ~process_umask()) != perm && ::fchmod(fd, perm) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(os_error_text(err));
  }
  if (!staged) {
    fs::path final_path = folder / name;
    if (pending_files_.insert(final_path.native()).second) moves_.push_back({path, final_path, false});
  }
  open_fd_ = fd;
  open_path_ = std::move(path);
  return fd;
}

Result<void> DurableTree::close_file() {
  if (open_fd_ < 0) return {};
  int rc = ::close(std::exchange(open_fd_, -1));
  if (rc != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(open_path_.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

void DurableTree::discard_file() {
  if (open_fd_ < 0) return;
  ::close(std::exchange(open_fd_, -1));
  ::unlink(open_path_.c_str());
  for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
    if (!it->folder && it->from == open_path_) {
      pending_files_.erase(it->to.native());
      moves_.erase(std::next(it).base());
      break;
    }
  }
}

bool DurableTree::file_pending(const fs::path& final_path) const {
  return pending_files_.contains(final_path.native());
}

Result<void> DurableTree::commit() {
  if (open_fd_ >= 0) discard_file();
  if (locks_.empty()) return {};
  // Every byte below the temporary names on disk before any of them takes its final name.
  if (::syncfs(locks_.front()) != 0) {
    int err = errno;
    drop_uncommitted();
    return fail(os_error_text(err));
  }
  for (size_t i = 0; i < moves_.size(); ++i) {
    const Move& move = moves_[i];
    if (::rename(move.from.c_str(), move.to.c_str()) == 0) continue;
    int err = errno;
    // An empty folder in a file's place gives way to it.
    if (!move.folder && (err == EISDIR || err == ENOTEMPTY || err == EEXIST) && ::rmdir(move.to.c_str()) == 0 &&
        ::rename(move.from.c_str(), move.to.c_str()) == 0)
      continue;
    // `move` lives in moves_, which the clean-up below empties: take its name first.
    std::string failed = fmt::format("`{}`: {}", move.to.string(), os_error_text(err));
    moves_.erase(moves_.begin(), moves_.begin() + static_cast<std::ptrdiff_t>(i));
    drop_uncommitted();
    return fail(std::move(failed));
  }
  moves_.clear();
  pending_files_.clear();
  std::error_code ec;
  for (const auto& [folder, temp] : files_folders_)
    if (::rmdir(temp.c_str()) != 0) fs::remove_all(temp, ec);
  files_folders_.clear();
  for (int fd : locks_) ::close(fd);
  locks_.clear();
  return {};
}

void DurableTree::drop_uncommitted() {
  if (open_fd_ >= 0) discard_file();
  std::error_code ec;
  for (const auto& move : moves_)
    if (move.folder) fs::remove_all(move.from, ec);
  for (const auto& [folder, temp] : files_folders_) fs::remove_all(temp, ec);
  moves_.clear();
  pending_files_.clear();
  files_folders_.clear();
  for (int fd : locks_) ::close(fd);
  locks_.clear();
}

Result<void> sync_file_system(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

bool remove_abandoned_tree_folder(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held, named;
  if (::fstat(fd, &held) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      S_ISDIR(named.st_mode) && same_file(held, named)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    removed = !ec;
  }
  ::close(fd);
  return removed;
}

}  // namespace tovra
