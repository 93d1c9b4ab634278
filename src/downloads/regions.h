#pragma once
// Region deletion and archive extraction.
#include <string>

#include "framework/app.h"
#include "framework/result.h"

namespace tovra::downloads {

// Removes the data folder's entry named `region_id` (a folder with everything below it, or a
// file); a missing region is no error.
Result<void> delete_region(App& app, const std::string& region_id, const std::string& data_type);

// Unpacks the tar archive at `archive_path` into `dest_path` (both used as given).
Result<void> extract_archive(App& app, const std::string& archive_path, const std::string& dest_path);

}  // namespace tovra::downloads
