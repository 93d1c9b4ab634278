#pragma once
// File helpers shared by the downloads module: system error texts, whole writes and per-path
// locks. Files are replaced only through DurableFile (framework/durable_file.h).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/result.h"

namespace tovra::downloads {

namespace fs = std::filesystem;

// "No such file or directory (os error 2)": the system's text with its number, as users of the
// program see it in every file error.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Writes all of `data` to `fd`, retrying short writes; the system's error text on failure.
Result<void> write_all(int fd, const char* data, size_t size);

// Serialises work on one path (a destination database, say) across concurrent commands.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const fs::path& path);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace tovra::downloads
