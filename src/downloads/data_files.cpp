// Data files: download_to_file, write_data_file, delete_data_file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "downloads/data_files.h"
#include "downloads/downloads.h"
#include "downloads/file_util.h"
#include "framework/durable_file.h"
#include "framework/http_client.h"
#include "framework/log.h"

namespace tovra::downloads {
namespace {

Result<void> create_parent(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("Failed to create directory: {}", os_error_text(ec)));
  return {};
}

}  // namespace

Result<std::uint64_t> download_to_file(App& app, const std::string& url, std::string_view relative_path) {
  auto dir = TRY(app.data_dir());
  auto target = TRY(join_confined(dir, relative_path));
  TRY_VOID(create_parent(target));
  remove_stale_temps_beside(target);

  http::Request request;
  request.url = url;  // no time-out: a map file can take hours on a slow line
  request.buffer_size = kTransferBufferSize;

  std::optional<DurableFile> temp;
  std::optional<std::string> failure;  // a failure of ours that stopped the transfer
  bool head_seen = false;
  std::uint64_t written = 0;

  http::StreamCallbacks callbacks;
  callbacks.on_response = [&](long status, std::optional<std::uint64_t>) {
    head_seen = true;
    if (status < 200 || status > 299) {
      failure = fmt::format("HTTP {}", status);
      return false;
    }
    auto created = DurableFile::create_beside(target);
    if (!created) {
      failure = fmt::format("Failed to create file: {}", created.error());
      return false;
    }
    temp.emplace(std::move(*created));
    return true;
  };
  callbacks.on_data = [&](const char* data, size_t size) {
    if (auto ok = temp->write(data, size); !ok) {
      failure = fmt::format("Write error: {}", ok.error());
      return false;
    }
    written += size;
    return true;
  };

  auto outcome = http::fetch_stream(request, callbacks);
  if (failure) return fail(*failure);
  if (!outcome) {
    if (!head_seen) return fail(fmt::format("HTTP request failed: {}", outcome.error()));
    return fail(fmt::format("Stream error: {}", outcome.error()));
  }
  if (!temp) return fail("HTTP request failed: the transfer ended without a response");
  if (auto closed = temp->finish(); !closed) return fail(fmt::format("Flush error: {}", closed.error()));
  // The rename is where the file appears under its name; failing it is failing to create it.
  if (auto moved = temp->commit(target); !moved) return fail(fmt::format("Failed to create file: {}", moved.error()));

  log::info(kAppTarget, "Downloaded {} bytes to {:?}", written, target.string());
  return written;
}

Result<void> write_data_file(App& app, std::string_view relative_path, const std::vector<std::uint8_t>& data) {
  auto dir = TRY(app.data_dir());
  auto target = TRY(join_confined(dir, relative_path));
  TRY_VOID(create_parent(target));
  // A link the user put in the file's place is followed, as it always was: the file it names is
  // the one replaced.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec)))
    if (auto named = fs::weakly_canonical(target, ec); !ec) target = named;
  remove_stale_temps_beside(target);
  auto file = DurableFile::create_beside(target);
  if (!file) return fail(fmt::format("Failed to create file: {}", file.error()));
  if (auto written = file->write(data.data(), data.size()); !written)
    return fail(fmt::format("Write error: {}", written.error()));
  if (auto synced = file->finish(); !synced) return fail(fmt::format("Flush error: {}", synced.error()));
  if (auto moved = file->commit(target); !moved) return fail(fmt::format("Failed to create file: {}", moved.error()));
  return {};
}

Result<void> delete_data_file(App& app, std::string_view relative_path) {
  auto dir = TRY(app.data_dir());
  auto target = TRY(join_confined(dir, relative_path));
  struct stat st;
  // Nothing there (or a link to nothing): deleting succeeds without doing anything.
  if (::stat(target.c_str(), &st) != 0) return {};
  // unlink removes a symbolic link itself, never its target, and refuses a folder.
  if (::unlink(target.c_str()) != 0) return fail(fmt::format("Failed to delete file: {}", os_error_text(errno)));
  return {};
}

}  // namespace tovra::downloads
