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
#include "framework/log.h"

namespace tovra::downloads {
namespace {

constexpr auto kCatalogueTimeout = std::chrono::seconds(30);
constexpr std::string_view kCataloguePath = "/api/v1/desktop/downloads";

struct ParseStop {
  std::string reason;
};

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
  return OrderedJson{{"url", url}, {"size_bytes", size_bytes}, {"checksum_sha256", checksum_sha256}, {"last_updated", last_updated}};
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
  // The parser keeps the last of two equal keys silently; the catalogue treats that as damage.
  std::vector<std::set<std::string>> open_objects;
  int depth = 0;
  Json doc;
  try {
    doc = Json::parse(body, [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
          if (++depth > kMaxJsonDepth) throw ParseStop{"recursion limit exceeded"};
          if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          --depth;
          open_objects.pop_back();
          break;
        case Json::parse_event_t::array_end: --depth; break;
        case Json::parse_event_t::key:
          if (!open_objects.back().insert(parsed.get<std::string>()).second)
            throw ParseStop{fmt::format("duplicate field `{}`", parsed.get<std::string>())};
          break;
        default: break;
      }
      return true;
    });
  } catch (const ParseStop& stop) {
    return fail(stop.reason);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_array()) return fail(de::invalid_type(doc, "a sequence"));
  std::vector<AvailableDownload> out;
  out.reserve(doc.size());
  for (const auto& item : doc) out.push_back(TRY(AvailableDownload::from_json(item)));
  return out;
}

std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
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
    return code >= 200 && code <= 299;
  };
  callbacks.on_data = [&](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  auto outcome = http::fetch_stream(request, callbacks);
  if (!head_seen) {
    if (!outcome) return fail(fmt::format("Failed to fetch downloads list: {}", outcome.error()));
    return fail("Failed to fetch downloads list: the transfer ended without a response");
  }
  if (status < 200 || status > 299) {
    auto reason = reason_phrase(status);
    return fail(fmt::format("Server returned error: {} {}", status, reason ? *reason : "<unknown status code>"));
  }
  if (!outcome) return fail(fmt::format("Failed to parse downloads list: {}", outcome.error()));
  auto entries = parse_catalogue(body);
  if (!entries) return fail(fmt::format("Failed to parse downloads list: error decoding response body: {}", entries.error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : *entries) out.push_back(entry.to_json());
  return out;
}

Result<std::uint64_t> calculate_dir_size(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(os_error_text(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::uint64_t total = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path child = path / entry->d_name;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) return fail(os_error_text(errno));
    if (S_ISREG(cst.st_mode)) total += static_cast<std::uint64_t>(cst.st_size);
    else if (S_ISDIR(cst.st_mode)) total += TRY(calculate_dir_size(child));
  }
  return total;
}

Result<OrderedJson> get_disk_usage(App& app) {
  auto dir = TRY(app.data_dir());
  auto size = app.runtime().run_blocking([&] { return calculate_dir_size(dir); });
  std::uint64_t bytes = size ? *size : 0;
  return OrderedJson{{"total_bytes", 0}, {"used_bytes", 0}, {"available_bytes", 0}, {"tovra_data_bytes", bytes}};
}

}  // namespace tovra::downloads
