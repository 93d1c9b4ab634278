/*
 * Downloads region packs in the background and later checks them against a digest. download_region
 * prepares the folder and queues a job, whose transfer streams the body into a temporary file
 * while hashing it, compares the digest, renames the file into place and records its name in an
 * index. verify_region_checksum finds the pack through that index and hashes it again from disk.
 * The index is shared by concurrent jobs, so it is read and rewritten under one mutex. After the
 * job is queued, results reach the interface only as events.
 */
#include "downloads/region_packs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "downloads/downloads.h"
#include "downloads/file_util.h"
#include "downloads/sha256.h"
#include "framework/durable_file.h"
#include "framework/http_client.h"
#include "framework/log.h"

namespace tovra::downloads {
namespace {

constexpr std::uint64_t kProgressStep = 102'400;

// Which file each region's pack was stored under, by data type and region id. The pack is named
// after its URL, so without this record the checksum test could only guess by name. It lives at
// the top of the data directory, where no pack name can land on it.
constexpr std::string_view kPackIndexName = ".region-packs.json";

// Held over the whole read, change and write of the index; otherwise two packs finishing together
// could each write back a copy lacking the other's entry. It is not recursive, so read_index
// leaves the locking to its callers.
std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}

// A file that is missing, malformed or not a JSON object counts as an empty index: lookups then
// find nothing and record_pack starts a new one.
Json read_index(const fs::path& data_dir) {
  int fd = ::open((data_dir / kPackIndexName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Json::object();
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

Result<void> record_pack(const fs::path& data_dir, const std::string& data_type, const std::string& region_id,
                         const std::string& file_name) {
  std::lock_guard guard(index_mutex());
  Json index = read_index(data_dir);
  // Subscripting creates a null for a new data type, which becomes an object here. The result
  // looks like {"map": {"alps": "alps.tar"}}, and a later pack for the same region and type
  // replaces the name.
  if (!index[data_type].is_object()) index[data_type] = Json::object();
  index[data_type][region_id] = file_name;
  // By default dump throws on text that is not valid UTF-8; the replace handler substitutes those
  // bytes instead.
  std::string text = index.dump(-1, ' ', false, Json::error_handler_t::replace);
  return replace_file_contents(data_dir / kPackIndexName, text);
}

// A name read from the index is joined to the pack folder, so it must be a single path component
// that stays inside it.
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void send(const std::shared_ptr<App>& app, const DownloadProgress& progress) {
  // Progress while bytes arrive supersedes the previous figures of the same download.
  if (progress.status == DownloadStatus::Downloading)
    app->emit_superseding("download-progress", progress.region_id, progress.to_json());
  else
    app->emit("download-progress", progress.to_json());
}

// Owns copies of all it needs, because the job outlives the call that queued it. The application
// is held weakly, so a long transfer does not keep it alive; each use locks it for a moment and
// copes with its being gone.
struct PackJob {
  std::weak_ptr<App> app;
  std::string id;
  std::string region_id;
  std::string data_type;
  std::string url;
  fs::path data_dir;
  fs::path folder;
  std::string file_name;
  std::string expected;
};

// The transfer, step by step; an error text ends it with "download-error".
Result<void> transfer(const PackJob& job) {
  fs::path target = job.folder / job.file_name;
  // Checked before any request, so that missing hashing support does not surface after hours of
  // transfer.
  if (auto hashing = Sha256::available(); !hashing) return fail(hashing.error());
  remove_stale_temps_beside(target);
  http::Request request;
  request.url = job.url;  // no time-out; the thread is the download's own

  std::optional<DurableFile> temp;
  // Set by a callback just before it returns false to stop the transfer, so that the real reason
  // can be reported afterwards.
  std::optional<std::string> failure;
  std::optional<Sha256> hash;
  bool head_seen = false;
  std::uint64_t total = 0, downloaded = 0;
  auto start = std::chrono::steady_clock::now();

  http::StreamCallbacks callbacks;
  callbacks.on_response = [&](long status, std::optional<std::uint64_t> length) {
    head_seen = true;
    // An error page is no pack: it must never be stored or reported complete.
    if (status < 200 || status > 299) {
      failure = fmt::format("Request failed: HTTP {}", status);
      return false;
    }
    auto app = job.app.lock();
    // No failure text is set here: with the application gone there is nobody to send an event to.
    if (!app) return false;
    // A response without a length leaves total at 0, which progress_after treats as unknown.
    total = length.value_or(0);
    send(app, progress_after(job.id, 0, total, 0.0));
    auto created = DurableFile::create_beside(target);
    if (!created) {
      failure = fmt::format("Failed to create file: {}", created.error());
      return false;
    }
    temp.emplace(std::move(*created));
    hash.emplace();
    // Restarted here so that the wait for the response does not lower the reported speed.
    start = std::chrono::steady_clock::now();
    return true;
  };
  // Relies on on_response having filled both temp and hash. Hashing each chunk as it is written
  // saves reading the finished file again.
  callbacks.on_data = [&](const char* data, size_t size) {
    if (auto ok = temp->write(data, size); !ok) {
      failure = fmt::format("Write error: {}", ok.error());
      return false;
    }
    hash->update(data, size);
    downloaded += size;
    if (progress_due(downloaded, size)) {
      auto app = job.app.lock();
      if (!app) return false;
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      send(app, progress_after(job.id, downloaded, total, elapsed));
    }
    return true;
  };
  // Quitting, and the application going away (its run time stops every task), stop the transfer
  // through the lane's token: the client fails the transfer then.

  auto outcome = http::fetch_stream(request, callbacks);
  // The callbacks' own reason comes first. Without one, head_seen tells a request that got no
  // response from a body that broke off.
  if (failure) return fail(*failure);
  if (!outcome) {
    if (!head_seen) return fail(fmt::format("Request failed: {}", outcome.error()));
    return fail(fmt::format("Download error: {}", outcome.error()));
  }
  // A transfer can also end early without an error, so anything but a complete end is refused
  // before the file is finished.
  if (outcome->end != http::StreamEnd::Complete || !temp) return fail("Download error: the transfer was stopped");
  if (auto closed = temp->finish(); !closed) return fail(fmt::format("Flush error: {}", closed.error()));

  DownloadProgress done;
  done.region_id = job.id;
  done.downloaded_bytes = total;
  done.total_bytes = total;
  done.percent = 100.0;
  done.status = DownloadStatus::Verifying;
  if (auto app = job.app.lock()) send(app, done);

  if (!job.expected.empty()) {
    std::string actual = hash->hex_digest();
    // Compared before the rename, so a mismatch leaves an earlier pack of the same name in place.
    if (lower(job.expected) != actual)
      return fail(fmt::format("Checksum mismatch: expected {}, got {}", job.expected, actual));
  }
  if (auto moved = temp->commit(target); !moved) return fail(fmt::format("Failed to create file: {}", moved.error()));
  // The pack is already in place, so a failed record is only logged and the download still counts
  // as complete. Later checks then go by what the index held before.
  if (auto recorded = record_pack(job.data_dir, job.data_type, job.region_id, job.file_name); !recorded)
    log::warn(kTarget, "Could not record the pack of {}: {}", job.id, recorded.error());

  done.status = DownloadStatus::Complete;
  if (auto app = job.app.lock()) send(app, done);
  log::info(kTarget, "Download complete: {}", job.id);
  return {};
}

// Nobody waits for the job's result, so a failure is logged and, if the application still exists,
// emitted under the id that download_region answered.
void perform_download(const PackJob& job) {
  auto result = transfer(job);
  if (result) return;
  log::error(kTarget, "Download failed: {}", result.error());
  if (auto app = job.app.lock())
    app->emit("download-error", OrderedJson{{"download_id", job.id}, {"error", result.error()}});
}

}  // namespace

std::string_view status_name(DownloadStatus status) {
  // There is no default case, so a compiler can warn when a new status lacks a name. The return
  // after the switch covers values outside the enumeration.
  switch (status) {
    case DownloadStatus::Pending:
      return "Pending";
    case DownloadStatus::Downloading:
      return "Downloading";
    case DownloadStatus::Verifying:
      return "Verifying";
    case DownloadStatus::Extracting:
      return "Extracting";
    case DownloadStatus::Complete:
      return "Complete";
    case DownloadStatus::Failed:
      return "Failed";
    case DownloadStatus::Cancelled:
      return "Cancelled";
  }
  return "Failed";
}

OrderedJson DownloadProgress::to_json() const {
  OrderedJson j;
  j["region_id"] = region_id;
  j["downloaded_bytes"] = downloaded_bytes;
  j["total_bytes"] = total_bytes;
  j["percent"] = percent;
  j["speed_bytes_per_sec"] = speed_bytes_per_sec;
  // An unknown remaining time is sent as an explicit null, so the key is present in every event.
  j["eta_seconds"] = eta_seconds ? OrderedJson(*eta_seconds) : OrderedJson(nullptr);
  j["status"] = status_name(status);
  return j;
}

// With 300 of 1000 bytes after 2 seconds, the speed is 150, the remaining time 700 / 150 = 4 whole
// seconds and the share 30 percent. With no elapsed time or a total of 0, the figures that would
// need a division by zero keep their defaults.
DownloadProgress progress_after(std::string id, std::uint64_t downloaded, std::uint64_t total, double elapsed_seconds) {
  DownloadProgress p;
  p.region_id = std::move(id);
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  p.status = DownloadStatus::Downloading;
  if (elapsed_seconds > 0) {
    double speed = static_cast<double>(downloaded) / elapsed_seconds;
    // As a double the maximum rounds up to 2^64, so the comparison uses >=: converting a value
    // that large to the integer type would be undefined.
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    p.speed_bytes_per_sec =
        speed >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(speed);
  }
  if (p.speed_bytes_per_sec != 0 && downloaded < total) p.eta_seconds = (total - downloaded) / p.speed_bytes_per_sec;
  if (total != 0) p.percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return p;
}

bool progress_due(std::uint64_t downloaded, std::uint64_t chunk_length) {
  // True when the latest chunk reached or crossed a multiple of the step. With chunks of 16,384
  // bytes, 98,304 leaves a remainder of 98,304 and is not due; the next total, 114,688, leaves
  // 12,288 and is. A chunk as large as the step is always due.
  return downloaded % kProgressStep < chunk_length;
}

// Takes what follows the last slash: "packs/alps.tar" gives "alps.tar", and "packs/" gives the
// fallback name. A query string stays part of the name.
std::string pack_file_name(std::string_view url) {
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return name.empty() ? std::string("download.tar") : std::string(name);
}

// Each level is checked for its type before use, so a damaged or hand-edited index yields no name
// instead of an exception.
std::optional<std::string> recorded_pack(const fs::path& data_dir, std::string_view data_type,
                                         std::string_view region_id) {
  std::lock_guard guard(index_mutex());
  Json index = read_index(data_dir);
  auto type = index.find(data_type);
  if (type == index.end() || !type->is_object()) return std::nullopt;
  auto it = type->find(region_id);
  if (it == type->end() || !it->is_string()) return std::nullopt;
  std::string name = it->get<std::string>();
  if (!is_plain_file_name(name)) return std::nullopt;
  return name;
}

Result<std::string> download_region(App& app, const std::string& region_id, const std::string& data_type,
                                    const std::string& url, const std::string& expected_checksum) {
  log::info(kTarget, "Starting download for region '{}' type '{}'", region_id, data_type);
  auto dir = TRY(app.data_dir());
  // An unknown data type ends the call here, before a folder is created or a job queued.
  auto folder_name = TRY(data_type_folder(data_type));
  fs::path folder = dir / folder_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Failed to create directory: {}", os_error_text(ec)));

  PackJob job{app.weak_from_this(),
              fmt::format("{}_{}", region_id, data_type),
              region_id,
              data_type,
              url,
              dir,
              folder,
              pack_file_name(url),
              expected_checksum};
  // Copied now because the job is moved into the lambda below, while the id is still needed for
  // the answer.
  std::string id = job.id;
  // A pack can take hours: it runs in the bounded transfer lane, where quitting can stop it.
  auto started = app.runtime().spawn_transfer([job = std::move(job)](const CancelToken&) { perform_download(job); });
  if (!started) return fail(fmt::format("Failed to start the download: {}", started.error()));
  return id;
}

Result<bool> verify_region_checksum(App& app, const std::string& region_id, const std::string& data_type,
                                    const std::string& expected_checksum) {
  auto dir = TRY(app.data_dir());
  auto folder_name = TRY(data_type_folder(data_type));
  fs::path folder = dir / folder_name;
  auto name = recorded_pack(dir, data_type, region_id);
  if (!name) return fail("Region file not found");
  fs::path pack = folder / *name;
  // The index may name a pack that has since been deleted; both cases give the same error.
  if (::access(pack.c_str(), F_OK) != 0) return fail("Region file not found");
  // The command runs on the blocking lane: hashing a pack of gigabytes waits on the disk.
  auto digest = calculate_file_checksum(pack);
  if (!digest) return fail(digest.error());
  // The computed digest is lower case, so an upper-case expectation still matches. Unlike in a
  // download, an empty one is compared too and gives false.
  return lower(expected_checksum) == *digest;
}

Result<std::string> calculate_file_checksum(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to read file for checksum: {}", os_error_text(errno)));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Blocks that stay in the core's L2 cache: a 1 MiB block is evicted before the hash reads it.
  constexpr size_t kBlock = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  if (auto hashing = Sha256::available(); !hashing) {
    ::close(fd);
    return fail(fmt::format("Failed to read file for checksum: {}", hashing.error()));
  }
  Sha256 hash;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal has failed without consuming data, so it is simply
      // repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("Failed to read file for checksum: {}", os_error_text(err)));
    }
    hash.update(buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  return hash.hex_digest();
}

}  // namespace tovra::downloads
