// Zipped search databases: unzip_db and ensure_db_from_zip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "downloads/downloads.h"
#include "downloads/file_util.h"
#include "downloads/zip_reader.h"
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

// streets.db and streets.sqlite -> streets.db.part; .streets -> .streets.db.part.
fs::path temp_path_for(const fs::path& dest) {
  fs::path temp = dest;
  temp.replace_extension("db.part");
  return temp;
}

Result<void> extract_first_db(const fs::path& zip_path, const fs::path& dest) {
  if (fs::path parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("Failed to create directory: {}", os_error_text(ec)));
  }
  auto archive = ZipArchive::open(zip_path);
  if (!archive) return fail(fmt::format("Failed to open zip: {}", archive.error()));
  if (auto read = archive->read_central_directory(); !read) return fail(fmt::format("Failed to read zip: {}", read.error()));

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

  fs::path temp = temp_path_for(dest);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("Failed to create temp db file: {}", os_error_text(errno)));
  auto copied = archive->copy_entry(*chosen, data_offset, fd);
  int closed = ::close(fd);
  int close_errno = errno;
  if (!copied) {
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to extract: {}", copied.error()));
  }
  if (closed != 0 && close_errno != EINTR) {
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to extract: {}", os_error_text(close_errno)));
  }
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to finalize db: {}", os_error_text(err)));
  }
  return {};
}

// The extraction runs on the blocking pool; a job that throws is reported, never lost.
Result<std::string> unzip_db_locked(App& app, const fs::path& zip_path, const fs::path& dest, std::string_view zip_relative,
                                    const std::string& answer) {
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

bool passes_integrity_check(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
  if (!db) return false;
  auto stmt = sqlite::Statement::prepare(*db, "PRAGMA quick_check(1)");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return false;
  std::string text = stmt->column_text(0);
  return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'k' || text[1] == 'K');
}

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
    bool ok = app.runtime().run_blocking([&] {
      try {
        return passes_integrity_check(dest);
      } catch (...) {
        return false;
      }
    });
    if (ok) return answer;
    log::info(kAppTarget, "Search DB at {:?} failed integrity check; deleting and re-downloading", dest.string());
    ::unlink(dest.c_str());
  }
  TRY(download_to_file(app, url, zip_relative));
  auto unzipped = TRY(unzip_db_locked(app, zip_path, dest, zip_relative, answer));
  ::unlink(zip_path.c_str());
  return unzipped;
}

}  // namespace tovra::downloads
