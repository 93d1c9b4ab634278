#pragma once
// The one way the program replaces a file: a fresh temporary file beside the target, written,
// synced to disk, renamed over the target in one step, and the folder synced so the rename
// itself survives a power cut. Whoever reads the target sees the old file or the whole new one,
// never a partial or foreign one, whenever the process or the machine stops.
//
// Temporary names are ".{name}.XXXXXX.part", the name shortened so the whole stays within the
// file system's name limit. A temporary file is locked (flock) while its writer lives, so stale
// ones of crashed writers can be told apart and removed without touching a live one.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace tovra {

class DurableFile {
 public:
  // Creates the temporary file beside `target`, readable like any file the user creates, or with
  // `mode` (0600 for private data). Errors here and below are the system's text with its number:
  // "No such file or directory (os error 2)".
  static Result<DurableFile> create_beside(const std::filesystem::path& target,
                                           std::optional<unsigned> mode = std::nullopt);
  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&&) = delete;
  DurableFile(const DurableFile&) = delete;
  ~DurableFile();  // removes the temporary file unless it was committed

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Appends all of the bytes, retrying short writes.
  Result<void> write(const void* data, size_t size);
  // Syncs the content to disk: every failed write shows here at the latest.
  Result<void> finish();
  // Syncs (when finish() has not), renames the file over `target`, closes it and syncs the folder.
  Result<void> commit(const std::filesystem::path& target);
  // For many files at once: renames and closes without syncing. The caller has synced the whole
  // file system (syncfs) after writing, and syncs it again after the last rename.
  Result<void> commit_after_syncfs(const std::filesystem::path& target);

 private:
  DurableFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool synced_ = false;
  bool committed_ = false;
};

// Writes `data` as the whole new content of `target` through a DurableFile.
Result<void> replace_file_contents(const std::filesystem::path& target, std::string_view data,
                                   std::optional<unsigned> mode = std::nullopt);

// Whether `name` is a temporary name of a DurableFile (".{name}.XXXXXX.part").
bool is_durable_temp_name(std::string_view name);

// The process id in a temporary name that earlier versions gave the files they replaced by hand:
// ".{name}.{pid}.tmp" (the store, the start-at-login entry) and ".{name}.update-{pid}" (the
// updater). None for any other name.
std::optional<long> legacy_temp_pid(std::string_view name);

// Removes the temporary files of earlier, interrupted replacements of `target` (none of them
// still held by a live writer; of the earlier naming, none whose process still runs). Answers
// how many were removed.
std::size_t remove_stale_temps_beside(const std::filesystem::path& target);

// Removes every stale temporary file of ours below `root`, without following symbolic links:
// DurableFile names, those of the earlier naming above, the temporary folders of a DurableTree
// (with what they hold), and "{name}.db.part" left by the zipped-database extraction of earlier
// versions when it is empty or the start of an SQLite database. Answers how many were removed.
std::size_t remove_stale_temps_below(const std::filesystem::path& root);

// An errno value as the error texts of our file writing give it: "{message} (os error {n})".
std::string os_error_text(int err);

// The process's umask, read once without changing it (umask() itself would briefly change it for
// every thread).
mode_t process_umask();

}  // namespace tovra
