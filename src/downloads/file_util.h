#pragma once
// File helpers shared by the downloads module: system error texts, a temporary file that is
// renamed into place only on success, whole writes, and per-path locks.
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

// A file created under a fresh unique name beside `target` (".{name}.XXXXXX.part"); removed when
// the object goes away unless commit() renamed it over the target.
class TempFile {
 public:
  static Result<TempFile> create_beside(const fs::path& target);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes the descriptor; the system's error text when the close reports a failed write.
  Result<void> close();
  // Renames the closed file over the target, replacing it in one step.
  Result<void> commit(const fs::path& target);

 private:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
  bool committed_ = false;
};

// Serialises work on one path (a destination database, say) across concurrent commands.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const fs::path& path);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace tovra::downloads
