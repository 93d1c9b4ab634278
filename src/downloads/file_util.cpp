/*
 * Turns system errors into text, writes whole buffers to a descriptor and hands out one shared
 * mutex per path.
 */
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

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories hold errno-style numbers that strerror can describe.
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

// The map holds weak pointers, so a caller must keep the returned pointer for as long as it holds
// the lock. Normalising makes "a/./b" and "a/b" share one mutex.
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
