// Zipped search databases: unzip_db and ensure_db_from_zip.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "downloads/downloads.h"
#include "downloads/file_util.h"
#include "downloads/zip_reader.h"
#include "framework/durable_file.h"
#include "framework/log.h"
#include "framework/sqlite.h"

namespace tovra::downloads {
namespace {

// Two commands for the same destination take turns: the second then finds the database the first
// put in place instead of both writing the same temporary file.
PathLocks& destination_locks() {
  static PathLocks locks;
  return locks;
}

bool ends_with_db(const std::string& name) { return name.size() >= 3 && name.compare(name.size() - 3, 3, ".db") == 0; }

// Refuses an entry that would not fit on the destination's file system, before a byte is written.
Result<void> check_free_space(const fs::path& folder, std::uint64_t needed) {
  struct statvfs vfs;
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &vfs) != 0) return {};  // unknown: the writes will tell
  std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (needed > available)
    return fail(
        fmt::format("not enough free space: the database needs {} bytes, {} bytes are available", needed, available));
  return {};
}

Result<void> extract_first_db(const fs::path& zip_path, const fs::path& dest) {
  if (fs::path parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("Failed to create directory: {}", os_error_text(ec)));
  }
  auto archive = ZipArchive::open(zip_path);
  if (!archive) return fail(fmt::format("Failed to open zip: {}", archive.error()));
  if (auto read = archive->read_central_directory(); !read)
    return fail(fmt::format("Failed to read zip: {}", read.error()));

  std::optional<size_t> chosen;
  std::uint64_t data_offset = 0;
  for (size_t i = 0; i < archive->size(); ++i) {
    auto opened = archive->open_entry(i);
    if (!opened) return fail(fmt::format("Failed to read zip entry: {}", opened.error()));
    if (ends_with_db(archive->entry(i).name)) {
      chosen = i;
      data_offset = *opened;
      break;
    }
  }
  if (!chosen) return fail("no .db entry found in zip");

  remove_stale_temps_beside(dest);
  if (auto fits = check_free_space(dest.parent_path(), archive->entry(*chosen).uncompressed_size); !fits)
    return fail(fmt::format("Failed to extract: {}", fits.error()));
  auto temp = DurableFile::create_beside(dest);
  if (!temp) return fail(fmt::format("Failed to create temp db file: {}", temp.error()));
  if (auto copied = archive->copy_entry(*chosen, data_offset, temp->fd()); !copied)
    return fail(fmt::format("Failed to extract: {}", copied.error()));
  if (auto synced = temp->finish(); !synced) return fail(fmt::format("Failed to extract: {}", synced.error()));
  if (auto moved = temp->commit(dest); !moved) return fail(fmt::format("Failed to finalize db: {}", moved.error()));
  return {};
}

// The extraction runs on the blocking pool; a job that throws is reported, never lost.
Result<std::string> unzip_db_locked(App& app, const fs::path& zip_path, const fs::path& dest,
                                    std::string_view zip_relative, const std::string& answer) {
  auto done = app.runtime().run_blocking([&]() -> Result<void> {
    try {
      return extract_first_db(zip_path, dest);
    } catch (const std::exception& e) {
      return fail(fmt::format("Unzip task failed: {}", e.what()));
    }
  });
  if (!done) return fail(done.error());
  log::info(kAppTarget, "Unzipped {:?} -> {:?}", std::string(zip_relative), answer);
  return answer;
}

}  // namespace

DatabaseCheck check_database(const fs::path& path) {
  auto unknown = [](std::string reason) { return DatabaseCheck{DatabaseCheck::Unknown, std::move(reason)}; };
  auto damaged = [](std::string reason) { return DatabaseCheck{DatabaseCheck::Damaged, std::move(reason)}; };
  if (path.native().find('\0') != std::string::npos) return unknown("the path holds a zero byte");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unknown(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return unknown("not a regular file");
  // SQLite takes an empty file for an empty database and passes it; here it is a lost download.
  if (st.st_size == 0) return damaged("the file is empty");
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
  if (!db) return unknown(db.error());
  // Only SQLite's own verdict that the file is no database, or a damaged one, counts as damage:
  // a lock held elsewhere or a failing read says nothing about the file.
  auto verdict_of_failure = [&](std::string text) {
    int code = sqlite3_extended_errcode(db->get()) & 0xFF;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return damaged(std::move(text));
    return unknown(std::move(text));
  };
  auto stmt = sqlite::Statement::prepare(*db, "PRAGMA quick_check(1)");
  if (!stmt) return verdict_of_failure(stmt.error());
  auto row = stmt->step();
  if (!row) return verdict_of_failure(row.error());
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return damaged("the quick check gave no verdict");
  std::string text = stmt->column_text(0);
  bool ok = text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'k' || text[1] == 'K');
  return ok ? DatabaseCheck{DatabaseCheck::Usable, ""} : damaged(text);
}

bool passes_integrity_check(const fs::path& path) { return check_database(path).verdict == DatabaseCheck::Usable; }

// The zip and the database inside the data directory, and the answer text (the database's path).
struct ZipTarget {
  fs::path zip_path;
  fs::path dest;
  std::string answer;
};

Result<ZipTarget> zip_target(App& app, std::string_view zip_relative, std::string_view dest_relative) {
  auto dir = TRY(app.data_dir());
  ZipTarget target;
  target.zip_path = TRY(join_confined(dir, zip_relative));
  target.dest = TRY(join_confined(dir, dest_relative));
  target.answer = path_to_text(target.dest);
  return target;
}

Result<std::string> unzip_db(App& app, std::string_view zip_relative, std::string_view dest_relative) {
  auto [zip_path, dest, answer] = TRY(zip_target(app, zip_relative, dest_relative));
  auto lock = destination_locks().lock_for(dest);
  std::lock_guard guard(*lock);
  return unzip_db_locked(app, zip_path, dest, zip_relative, answer);
}

Result<std::string> ensure_db_from_zip(App& app, const std::string& url, std::string_view zip_relative,
                                       std::string_view dest_relative) {
  auto [zip_path, dest, answer] = TRY(zip_target(app, zip_relative, dest_relative));
  auto lock = destination_locks().lock_for(dest);
  std::lock_guard guard(*lock);

  struct stat st;
  if (::stat(dest.c_str(), &st) == 0) {
    auto check = app.runtime().run_blocking([&] {
      try {
        return check_database(dest);
      } catch (const std::exception& e) {
        return DatabaseCheck{DatabaseCheck::Unknown, e.what()};
      }
    });
    if (check.verdict == DatabaseCheck::Usable) return answer;
    // A database that could not be checked (locked elsewhere, unreadable) may well be sound: it
    // is kept, and the user keeps offline search.
    if (check.verdict == DatabaseCheck::Unknown)
      return fail(fmt::format("Search DB at {} could not be checked: {}", answer, check.reason));
    // The damaged copy stays until the new one replaces it in one step.
    log::info(kAppTarget, "Search DB at {:?} failed integrity check; deleting and re-downloading", dest.string());
  }
  TRY(download_to_file(app, url, zip_relative));
  auto unzipped = TRY(unzip_db_locked(app, zip_path, dest, zip_relative, answer));
  ::unlink(zip_path.c_str());
  return unzipped;
}

}  // namespace tovra::downloads
