#pragma once
// Region packs: one region's data of one data type, fetched in the background into the folder
// of its data type, with "download-progress" and "download-error" events and a SHA-256 test.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/json.h"
#include "framework/result.h"

namespace tovra::downloads {

namespace fs = std::filesystem;

enum class DownloadStatus { Pending, Downloading, Verifying, Extracting, Complete, Failed, Cancelled };
std::string_view status_name(DownloadStatus status);

struct DownloadProgress {
  std::string region_id;  // the download id
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0.0;
  std::uint64_t speed_bytes_per_sec = 0;
  std::optional<std::uint64_t> eta_seconds;
  DownloadStatus status = DownloadStatus::Pending;
  OrderedJson to_json() const;
};

// The figures of a "Downloading" event after `downloaded` bytes in `elapsed_seconds`.
DownloadProgress progress_after(std::string id, std::uint64_t downloaded, std::uint64_t total, double elapsed_seconds);
// Whether the chunk that brought the count to `downloaded` reached or passed a multiple of
// 102,400 bytes, which is when a "Downloading" event goes out.
bool progress_due(std::uint64_t downloaded, std::uint64_t chunk_length);

// The file name a pack is stored under: the URL's text after its last "/", "download.tar" when
// that is empty.
std::string pack_file_name(std::string_view url);

// The file name download_region stored last for `region_id` of `data_type`, if any.
std::optional<std::string> recorded_pack(const fs::path& data_dir, std::string_view data_type,
                                         std::string_view region_id);

// Answers the download id at once; the transfer runs in the run time's transfer lane.
Result<std::string> download_region(App& app, const std::string& region_id, const std::string& data_type,
                                    const std::string& url, const std::string& expected_checksum);

Result<bool> verify_region_checksum(App& app, const std::string& region_id, const std::string& data_type,
                                    const std::string& expected_checksum);

}  // namespace tovra::downloads
