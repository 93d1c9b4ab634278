#include "framework/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/durable_tree.h"

namespace tovra {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The umask, read without changing it (umask() itself would briefly change it for every thread).
mode_t process_umask() {
  static const mode_t mask = [] {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    mode_t found = 022;
    if (!f) return found;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(f);
    return found;
  }();
  return mask;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".part";
constexpr size_t kRandomLength = 6;  // the XXXXXX of mkostemps
// ".", ".", the random part and ".part" around the shortened name.
constexpr size_t kTempOverhead = 2 + kRandomLength + kSuffix.size();
constexpr int kCreateAttempts = 8;

// The target's name cut so that the temporary name fits NAME_MAX, never inside a UTF-8 sequence.
std::string shortened_name(const std::string& name) {
  constexpr size_t budget = NAME_MAX - kTempOverhead;
  if (name.size() <= budget) return name;
  size_t cut = budget;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// ".{name}." : every temporary name for this target starts so.
std::string temp_prefix(const fs::path& target) { return "." + shortened_name(target.filename().string()) + "."; }

bool is_random_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_random_tail(std::string_view name) {
  if (name.size() < kRandomLength + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  std::string_view random = name.substr(name.size() - kSuffix.size() - kRandomLength, kRandomLength);
  for (char c : random)
    if (!is_random_char(c)) return false;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `path` when it is a regular file that no live writer holds locked.
bool remove_if_abandoned(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held, named;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

// What an interrupted unzip of earlier versions left under "{name}.db.part": nothing yet, or the
// start of an SQLite database. Anything else of that name (a zip named so, say) is not ours.
bool holds_partial_database(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char head[16];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return n == 0 || (n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, "SQLite format 3", sizeof head) == 0);
}

Result<void> sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename is then as durable as they make it.
  if (rc != 0 && err != EINVAL && err != EROFS) return fail(os_error_text(err));
  return {};
}

}  // namespace

Result<DurableFile> DurableFile::create_beside(const fs::path& target, std::optional<unsigned> mode) {
  std::string templ = (target.parent_path() / (temp_prefix(target) + "XXXXXX" + std::string(kSuffix))).string();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    int fd = ::mkostemps(buffer.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    // Locked before anything else, and still under its name once locked: a sweep for stale files
    // that got in between took this one away, so another is made.
    // (A file system without flock leaves the file unlocked rather than unwritable.)
    struct stat held, named;
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (taken || ::fstat(fd, &held) != 0 || ::lstat(buffer.data(), &named) != 0 || !same_file(held, named)) {
      ::close(fd);
      continue;
    }
    // mkostemps creates 0600; a data file should read like any other file the user creates.
    ::fchmod(fd, mode ? static_cast<mode_t>(*mode & 07777) : 0666 & ~process_umask());
    return DurableFile(fd, fs::path(buffer.data()));
  }
  return fail(os_error_text(EEXIST));
}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      synced_(other.synced_),
      committed_(std::exchange(other.committed_, true)) {}

DurableFile::~DurableFile() {
  // Unlinked while still locked, so no sweep can take a name that is being reused.
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

Result<void> DurableFile::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> DurableFile::finish() {
  if (synced_) return {};
  if (::fsync(fd_) != 0) return fail(os_error_text(errno));
  synced_ = true;
  return {};
}

Result<void> DurableFile::commit(const fs::path& target) {
  TRY_VOID(finish());
  // Still open, so still locked: no sweep can take the file between its sync and its rename.
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  committed_ = true;
  ::close(std::exchange(fd_, -1));  // the sync above already reported every failed write
  return sync_folder(target.parent_path());
}

Result<void> DurableFile::commit_after_syncfs(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  committed_ = true;
  ::close(std::exchange(fd_, -1));
  return {};
}

Result<void> replace_file_contents(const fs::path& target, std::string_view data, std::optional<unsigned> mode) {
  auto file = TRY(DurableFile::create_beside(target, mode));
  TRY_VOID(file.write(data.data(), data.size()));
  return file.commit(target);
}

bool is_durable_temp_name(std::string_view name) {
  return name.size() > kTempOverhead && name.front() == '.' &&
         name[name.size() - kSuffix.size() - kRandomLength - 1] == '.' && has_random_tail(name);
}

std::optional<long> legacy_temp_pid(std::string_view name) {
  if (name.size() < 4 || name.front() != '.') return std::nullopt;
  std::string_view digits;
  if (name.ends_with(".tmp")) {
    std::string_view rest = name.substr(0, name.size() - 4);
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    digits = rest.substr(dot + 1);
  } else if (auto at = name.rfind(".update-"); at != std::string_view::npos && at > 0) {
    digits = name.substr(at + 8);
  } else {
    return std::nullopt;
  }
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

namespace {

// An earlier version's temporary file whose writer is gone: its process no longer runs. (A
// process id in use again by another program keeps the file until a later start.)
bool abandoned_legacy(std::string_view name) {
  auto pid = legacy_temp_pid(name);
  return pid && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

bool legacy_temp_of(std::string_view name, const fs::path& target) {
  auto pid = legacy_temp_pid(name);
  if (!pid) return false;
  std::string base = "." + target.filename().string(), digits = std::to_string(*pid);
  return name == base + "." + digits + ".tmp" || name == base + ".update-" + digits;
}

}  // namespace

std::size_t remove_stale_temps_beside(const fs::path& target) {
  std::string prefix = temp_prefix(target);
  fs::path folder = target.parent_path();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kRandomLength + kSuffix.size() && name.starts_with(prefix) &&
        has_random_tail(name))
      found.emplace_back(name);
    else if (legacy_temp_of(name, target) && abandoned_legacy(name))
      found.emplace_back(name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : found) removed += remove_if_abandoned(folder / name) ? 1 : 0;
  return removed;
}

std::size_t remove_stale_temps_below(const fs::path& root) {
  std::size_t removed = 0;
  std::error_code ec;
  auto options = fs::directory_options::skip_permission_denied;
  for (auto it = fs::recursive_directory_iterator(root, options, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A DurableTree's temporary folder goes whole when its writer is gone; a live one is not entered.
    if (is_durable_temp_name(name) && it->symlink_status(ec).type() == fs::file_type::directory) {
      it.disable_recursion_pending();
      removed += remove_abandoned_tree_folder(it->path()) ? 1 : 0;
      ec.clear();
      continue;
    }
    bool ours = is_durable_temp_name(name) || abandoned_legacy(name) ||
                (name.size() > 8 && name.ends_with(".db.part") && holds_partial_database(it->path()));
    if (ours && it->symlink_status(ec).type() == fs::file_type::regular)
      removed += remove_if_abandoned(it->path()) ? 1 : 0;
    ec.clear();
  }
  return removed;
}

}  // namespace tovra
