/*
 * Lists the packs the service offers for download and measures how much space the program's data
 * takes. The catalogue is fetched whole, read strictly into records by `parse_catalogue`, and
 * written out again as JSON, so only the keys these records name reach the caller. Disk usage is
 * separate: it walks the data directory in a blocking task and shares no state with the catalogue.
 */
#include "downloads/catalogue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "downloads/downloads.h"
#include "downloads/file_util.h"
#include "framework/args.h"
#include "framework/http_client.h"
#include "framework/http_status.h"
#include "framework/log.h"

namespace tovra::downloads {
namespace {

constexpr auto kCatalogueTimeout = std::chrono::seconds(30);
constexpr std::string_view kCataloguePath = "/api/v1/desktop/downloads";

// A missing key and a null both mean that the region has no such pack. A pack that is present but
// malformed is an error, not an absent pack, and fails its whole entry.
Result<std::optional<DownloadInfo>> optional_pack(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::optional<DownloadInfo>{};
  auto info = DownloadInfo::from_json(*it);
  if (!info) return fail(info.error());
  return std::optional<DownloadInfo>(std::move(*info));
}

OrderedJson pack_json(const std::optional<DownloadInfo>& pack) { return pack ? pack->to_json() : OrderedJson(nullptr); }

}  // namespace

Result<DownloadInfo> DownloadInfo::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct DownloadInfo"));
  DownloadInfo d;
  d.url = TRY(de::field<std::string>(j, "url"));
  d.size_bytes = TRY(de::field<std::uint64_t>(j, "size_bytes"));
  d.checksum_sha256 = TRY(de::field<std::string>(j, "checksum_sha256"));
  d.last_updated = TRY(de::field<std::string>(j, "last_updated"));
  return d;
}

OrderedJson DownloadInfo::to_json() const {
  return OrderedJson{
      {"url", url}, {"size_bytes", size_bytes}, {"checksum_sha256", checksum_sha256}, {"last_updated", last_updated}};
}

Result<AvailableDownload> AvailableDownload::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct AvailableDownload"));
  AvailableDownload a;
  a.region_id = TRY(de::field<std::string>(j, "region_id"));
  a.name = TRY(de::field<std::string>(j, "name"));
  a.description = TRY(de::field<std::string>(j, "description"));
  a.routing_tiles = TRY(optional_pack(j, "routing_tiles"));
  a.address_data = TRY(optional_pack(j, "address_data"));
  a.map_tiles = TRY(optional_pack(j, "map_tiles"));
  return a;
}

OrderedJson AvailableDownload::to_json() const {
  return OrderedJson{{"region_id", region_id},
                     {"name", name},
                     {"description", description},
                     {"routing_tiles", pack_json(routing_tiles)},
                     {"address_data", pack_json(address_data)},
                     {"map_tiles", pack_json(map_tiles)}};
}

Result<std::vector<AvailableDownload>> parse_catalogue(std::string_view body) {
  // A catalogue that names a key twice is damaged.
  Json doc = TRY(parse_strict_json(body));
  if (!doc.is_array()) return fail(de::invalid_type(doc, "a sequence"));
  std::vector<AvailableDownload> out;
  out.reserve(doc.size());
  // One bad entry fails the whole catalogue; nothing is skipped. An empty array is valid and gives
  // an empty list.
  for (const auto& item : doc) out.push_back(TRY(AvailableDownload::from_json(item)));
  return out;
}

Result<OrderedJson> get_available_downloads(App& app) {
  log::info(kTarget, "Fetching available downloads from server");
  http::Request request;
  request.url = app.settings().service_origin + std::string(kCataloguePath);
  request.timeout = kCatalogueTimeout;

  bool head_seen = false;
  long status = 0;
  std::string body;
  http::StreamCallbacks callbacks;
  callbacks.on_response = [&](long code, std::optional<std::uint64_t>) {
    head_seen = true;
    status = code;
    // False for a status outside 200 to 299 ends the transfer, so the body of an error answer is
    // not collected.
    return code >= 200 && code <= 299;
  };
  callbacks.on_data = [&](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  auto outcome = http::fetch_stream(request, callbacks);
  // Has to come before the status check: without a head `status` is still 0 and would be reported
  // as a server error.
  if (!head_seen) {
    if (!outcome) return fail(fmt::format("Failed to fetch downloads list: {}", outcome.error()));
    return fail("Failed to fetch downloads list: the transfer ended without a response");
  }
  if (status < 200 || status > 299) {
    auto reason = http::reason_phrase(status);
    return fail(fmt::format("Server returned error: {} {}", status, reason ? *reason : "<unknown status code>"));
  }
  // The head was good but the transfer failed later, so `body` may be cut short and must not be
  // parsed.
  if (!outcome) return fail(fmt::format("Failed to parse downloads list: {}", outcome.error()));
  auto entries = parse_catalogue(body);
  if (!entries)
    return fail(fmt::format("Failed to parse downloads list: error decoding response body: {}", entries.error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : *entries) out.push_back(entry.to_json());
  return out;
}

// Adds up the lengths of the regular files below `path`, going down into subdirectories. A folder
// with a 100-byte file, a symbolic link and a subfolder holding a 50-byte file gives 150. An error
// while walking, at any depth, fails the whole count instead of giving a partial sum.
Result<std::uint64_t> calculate_dir_size(const fs::path& path) {
  struct stat st;
  // `stat` follows a link, so the starting path may itself be a link to a directory. A path that
  // is missing or is no directory counts as 0, not as an error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(os_error_text(errno));
  // Closes the handle on every way out, including the early return hidden in `TRY`. A parent's
  // handle stays open during the recursion, so one descriptor is in use per level.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::uint64_t total = 0;
  for (;;) {
    // `readdir` returns null both at the end and on failure, and leaves `errno` alone at the end.
    // Without this reset an old value would turn a normal end into an error.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    // Following "." would recurse into the same directory without end, and ".." would climb out of
    // the tree.
    if (name == "." || name == "..") continue;
    fs::path child = path / entry->d_name;
    struct stat cst;
    // `lstat` looks at the link itself, so a symbolic link is neither counted nor followed. That
    // keeps the walk inside the tree and out of link cycles.
    if (::lstat(child.c_str(), &cst) != 0) return fail(os_error_text(errno));
    if (S_ISREG(cst.st_mode))
      total += static_cast<std::uint64_t>(cst.st_size);
    else if (S_ISDIR(cst.st_mode))
      total += TRY(calculate_dir_size(child));
  }
  return total;
}

Result<OrderedJson> get_disk_usage(App& app) {
  auto dir = TRY(app.data_dir());
  auto size = app.runtime().run_blocking([&] { return calculate_dir_size(dir); });
  // A failed measurement is reported as 0 bytes, so here 0 can mean empty, missing or unreadable.
  // Only a failing `data_dir` makes the command itself fail.
  std::uint64_t bytes = size ? *size : 0;
  return OrderedJson{{"total_bytes", 0}, {"used_bytes", 0}, {"available_bytes", 0}, {"tovra_data_bytes", bytes}};
}

}  // namespace tovra::downloads
