#include "downloads/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tovra::downloads {
namespace {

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

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

Result<void> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<TempFile> TempFile::create_beside(const fs::path& target) {
  fs::path dir = target.parent_path();
  std::string name = "." + target.filename().string() + ".XXXXXX.part";
  std::string templ = (dir / name).string();
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  int fd = ::mkostemps(buffer.data(), 5, O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  // mkostemps creates 0600; a data file should read like any other file the user creates.
  ::fchmod(fd, 0666 & ~process_umask());
  return TempFile(fd, fs::path(buffer.data()));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<void> TempFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

Result<void> TempFile::commit(const fs::path& target) {
  TRY_VOID(close());
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  committed_ = true;
  return {};
}

std::shared_ptr<std::mutex> PathLocks::lock_for(const fs::path& path) {
  std::lock_guard guard(mutex_);
  auto key = path.lexically_normal().string();
  if (auto existing = locks_[key].lock()) return existing;
  // Drop entries whose locks nobody holds any more, so the map does not grow without bound.
  std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
  auto lock = std::make_shared<std::mutex>();
  locks_[key] = lock;
  return lock;
}

}  // namespace tovra::downloads
