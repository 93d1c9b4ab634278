// Region deletion, archive extraction and the data-type rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "downloads/downloads.h"
#include "downloads/file_util.h"
#include "downloads/regions.h"
#include "downloads/tar_extract.h"
#include "framework/log.h"

namespace tovra::downloads {

// The answer points at a string literal, so it stays valid for the whole run. The match is exact
// and case-sensitive: "Map" or an empty type fails.
Result<std::string_view> data_type_folder(std::string_view data_type) {
  if (data_type == "routing") return std::string_view("routing-tiles");
  if (data_type == "address") return std::string_view("address-data");
  if (data_type == "map") return std::string_view("map-tiles");
  return fail(fmt::format("Invalid data type: {}", data_type));
}

Result<void> delete_region(App& app, const std::string& region_id, const std::string& data_type) {
  log::info(kTarget, "Deleting region '{}' type '{}'", region_id, data_type);
  auto dir = TRY(app.data_dir());
  // An unknown type returns here, before any path is built or any file is touched.
  auto folder = TRY(data_type_folder(data_type));
  auto region = TRY(join_confined(dir / folder, region_id));
  struct stat st;
  if (::stat(region.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) {
    // remove_all takes a link (at the top or inside) away as a link; its target is not touched.
    auto removed = app.runtime().run_blocking([&]() -> Result<void> {
      // The error_code form of remove_all reports a failure through ec instead of throwing, so the
      // task can answer with a Result. The task holds `region` by reference, which relies on
      // run_blocking returning only after it ends.
      std::error_code ec;
      fs::remove_all(region, ec);
      if (ec) return fail(fmt::format("Failed to delete directory: {}", os_error_text(ec)));
      return {};
    });
    return removed;
  }
  if (::unlink(region.c_str()) != 0) return fail(fmt::format("Failed to delete file: {}", os_error_text(errno)));
  return {};
}

Result<void> extract_archive(App& app, const std::string& archive_path, const std::string& dest_path) {
  log::info(kTarget, "Extracting {} to {}", archive_path, dest_path);
  // Both paths are copied into the task, so it owns what it works on.
  auto done =
      app.runtime().run_blocking([archive = fs::path(archive_path), dest = fs::path(dest_path)]() -> Result<void> {
        // extract_tar answers its own failures as a Result; the catch turns standard exceptions,
        // such as a failed allocation, into one as well.
        try {
          return extract_tar(archive, dest);
        } catch (const std::exception& e) {
          return fail(fmt::format("Extraction task failed: {}", e.what()));
        }
      });
  // A failure is passed on unchanged, so completion is logged only after success.
  if (!done) return done;
  log::info(kTarget, "Extraction complete");
  return {};
}

}  // namespace tovra::downloads
