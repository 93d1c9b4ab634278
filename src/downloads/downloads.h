#pragma once
// Offline data: how every downloaded or handed-over byte reaches the data directory.
//
// Data files:        download_to_file, write_data_file, delete_data_file
// Search databases:  unzip_db, ensure_db_from_zip
// Region packs:      download_region, verify_region_checksum, cancel_download, get_download_progress
// Regions, archives: delete_region, extract_archive
// Catalogue, disk:   get_available_downloads, get_disk_usage
//
// Every command is asynchronous. Region-pack downloads run in the background and report through
// the events "download-progress" and "download-error".
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/command.h"
#include "framework/result.h"

namespace tovra::downloads {

namespace fs = std::filesystem;

// Log targets: the data files and zipped databases log as the application itself.
inline constexpr std::string_view kAppTarget = "tovra_maps_macos";
inline constexpr std::string_view kTarget = "tovra_maps_macos::downloads";

std::span<const CommandSpec> commands();

// Streams the body of a GET for `url` into `relative_path` under the data directory. The body
// goes to a temporary file beside the target, renamed over it only when complete, so a failed
// or concurrent download never leaves a truncated file under the target name. Answers the byte
// count.
Result<std::uint64_t> download_to_file(App& app, const std::string& url, std::string_view relative_path);

// Extracts the first entry whose name ends with ".db" from the zip at `zip_relative` to
// `dest_relative`; answers the destination's absolute path as text.
Result<std::string> unzip_db(App& app, std::string_view zip_relative, std::string_view dest_relative);

// Keeps a usable database at `dest_relative`: one that passes the quick integrity check is used
// as it is; one that cannot be checked is kept and the check's failure answered; otherwise the
// zip at `url` is downloaded to `zip_relative`, unzipped over the destination and removed.
Result<std::string> ensure_db_from_zip(App& app, const std::string& url, std::string_view zip_relative,
                                       std::string_view dest_relative);

// What SQLite's quick integrity check says of the database at `path` (opened read-only): usable,
// damaged (SQLite opened it and found it damaged or no database; an empty file too), or unknown
// (it could not be checked: locked elsewhere, unreadable), with the reason.
struct DatabaseCheck {
  enum Verdict { Usable, Damaged, Unknown } verdict;
  std::string reason;
};
DatabaseCheck check_database(const fs::path& path);
bool passes_integrity_check(const fs::path& path);

// The folder of a data type: "routing", "address", "map"; anything else is
// "Invalid data type: {}".
Result<std::string_view> data_type_folder(std::string_view data_type);

// SHA-256 of a file's content as 64 lower-case hex digits, read in blocks.
Result<std::string> calculate_file_checksum(const fs::path& path);

// Total logical size of the regular files below `path` (links are not followed inside).
Result<std::uint64_t> calculate_dir_size(const fs::path& path);

}  // namespace tovra::downloads
