#pragma once
// The maker's download catalogue and the data directory's disk usage.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/json.h"
#include "framework/result.h"

namespace tovra::downloads {

struct DownloadInfo {
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string checksum_sha256;
  std::string last_updated;
  static Result<DownloadInfo> from_json(const Json& j);
  OrderedJson to_json() const;
};

struct AvailableDownload {
  std::string region_id;
  std::string name;
  std::string description;
  std::optional<DownloadInfo> routing_tiles;
  std::optional<DownloadInfo> address_data;
  std::optional<DownloadInfo> map_tiles;
  static Result<AvailableDownload> from_json(const Json& j);
  OrderedJson to_json() const;
};

// Parses a catalogue body: a JSON array of entries, a key twice in one object being an error.
Result<std::vector<AvailableDownload>> parse_catalogue(std::string_view body);

Result<OrderedJson> get_available_downloads(App& app);
Result<OrderedJson> get_disk_usage(App& app);

}  // namespace tovra::downloads
