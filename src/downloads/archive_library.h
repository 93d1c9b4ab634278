#pragma once
// libarchive, opened the first time an archive is unpacked (see framework/lazy_library.h): it and
// the libraries it brings along are not needed to start the program.
#include <archive.h>
#include <archive_entry.h>

#include "framework/lazy_library.h"

// clang-format off
#define TOVRA_ARCHIVE_FUNCTIONS(X) \
  X(archive_entry_atime) \
  X(archive_entry_atime_is_set) \
  X(archive_entry_atime_nsec) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_mtime) \
  X(archive_entry_mtime_is_set) \
  X(archive_entry_mtime_nsec) \
  X(archive_entry_pathname) \
  X(archive_entry_perm) \
  X(archive_entry_set_filetype) \
  X(archive_entry_set_hardlink) \
  X(archive_entry_set_pathname) \
  X(archive_entry_set_perm) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_entry_symlink) \
  X(archive_error_string) \
  X(archive_read_data_block) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_fd) \
  X(archive_read_support_filter_none) \
  X(archive_read_support_format_empty) \
  X(archive_read_support_format_gnutar) \
  X(archive_read_support_format_tar) \
  X(archive_write_data_block) \
  X(archive_write_disk_new) \
  X(archive_write_disk_set_options) \
  X(archive_write_finish_entry) \
  X(archive_write_free) \
  X(archive_write_header)
// clang-format on

namespace tovra::downloads {

struct ArchiveLibrary {
  TOVRA_ARCHIVE_FUNCTIONS(TOVRA_LAZY_SLOT)
};

// libarchive, opened on the first call (from any thread), or why it could not be.
const Result<ArchiveLibrary>& archive_library();

}  // namespace tovra::downloads
