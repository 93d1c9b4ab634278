#pragma once
// Many files written below existing folders at once (an unpacked archive), durable at about the
// cost of writing them in place, the companion of DurableFile for whole trees:
// - a folder that does not exist yet is built under a temporary name beside its final place
//   (".{name}.XXXXXX.part") and renamed whole; the files inside it get their final names at once;
// - a file for a folder that already exists is written into a temporary folder inside that folder
//   and moved over its final name.
// commit() syncs the file system once and then makes the renames, in the order the folders and
// files were started: each final name holds its old content or the whole new one, whenever the
// process or the machine stops. Whoever reports the tree as complete syncs once more after the
// last commit (sync_file_system), so that the renames are on disk too.
//
// Each temporary folder is held locked (flock) while its writer lives, so the sweep of stale
// temporary files (remove_stale_temps_below) takes away the folders of crashed writers and never
// a live one.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace tovra {

class DurableTree {
 public:
  DurableTree();
  ~DurableTree();  // removes what was started and not committed
  DurableTree(const DurableTree&) = delete;
  DurableTree& operator=(const DurableTree&) = delete;

  // Starts the folder `final_path`, which does not exist (its parent does). Answers the temporary
  // folder in which everything below it is written under its final name.
  Result<std::filesystem::path> start_folder(const std::filesystem::path& final_path);

  // Creates the file `name` of `folder`, open for writing, with exactly the permission bits
  // `perm` (not cut by the umask). `staged` says whether `folder` lies inside a started folder;
  // otherwise it is an existing folder and the file is moved there at commit. A file started
  // again under the same name replaces the earlier one. Answers the descriptor, which stays
  // the tree's: close_file() or discard_file() ends it.
  Result<int> create_file(const std::filesystem::path& folder, std::string_view name, bool staged, mode_t perm);
  // Closes the file created last (an error from close is a failed write).
  Result<void> close_file();
  // Closes and removes the file created last: a file that was not written whole never reaches
  // its name.
  void discard_file();

  // Whether a file for `final_path` waits for its move (its name is not visible yet).
  bool file_pending(const std::filesystem::path& final_path) const;
  // Temporary folders held open now; a caller with many folders commits before running short of
  // descriptors.
  size_t folders_held() const { return locks_.size(); }
  bool empty() const { return moves_.empty(); }

  // Syncs the file system, then renames every started folder and file into its place. Errors
  // are the system's text with its number, naming the final path that failed. After a failure
  // the renames not made are dropped with their temporary folders.
  Result<void> commit();

 private:
  struct Move {
    std::filesystem::path from;
    std::filesystem::path to;
    bool folder;
  };
  Result<std::filesystem::path> make_locked_folder(const std::filesystem::path& parent, std::string_view name,
                                                   mode_t mode);
  Result<std::filesystem::path> files_folder_of(const std::filesystem::path& folder);
  void drop_uncommitted();

  std::mt19937_64 random_;
  std::vector<Move> moves_;
  std::vector<int> locks_;  // descriptors of the temporary folders, each flock'ed
  // Existing folder -> the temporary folder inside it that holds its new files.
  std::map<std::string, std::filesystem::path> files_folders_;
  std::set<std::string> pending_files_;  // final paths of files waiting for their move
  int open_fd_ = -1;
  std::filesystem::path open_path_;
};

// syncfs() of the file system that holds `path`.
Result<void> sync_file_system(const std::filesystem::path& path);

// Removes `path` with everything below it (never following a symbolic link) when it is a
// temporary folder of a DurableTree that no live writer holds. True when it was removed.
bool remove_abandoned_tree_folder(const std::filesystem::path& path);

}  // namespace tovra
