// The command table's entries for offline data: argument reading and answers, one hop from the
// operations.
#include <vector>

#include "downloads/catalogue.h"
#include "downloads/data_files.h"
#include "downloads/downloads.h"
#include "downloads/region_packs.h"
#include "downloads/regions.h"
#include "framework/log.h"

namespace tovra::downloads {
namespace {

// A GNU statement expression: its last line is its value, while the return inside it leaves the
// whole handler. It therefore works only in a function that returns void and names its invocation
// `inv`. A second ARG is not reached once the first has rejected, so an invocation gets one
// answer.
#define ARG(type, key)                                     \
  ({                                                       \
    auto _arg = inv.arg<type>(key);                        \
    if (!_arg) return inv.reject(std::move(_arg).error()); \
    std::move(*_arg);                                      \
  })

// A success is moved into a Json value, so T must be convertible to Json; here it is a string, a
// byte count or a bool.
template <class T>
void answer_value(const Invocation& inv, Result<T> result) {
  if (!result) return inv.reject(std::move(result).error());
  inv.resolve(Json(std::move(*result)));
}

// Result<void> carries no value to convert, so success is answered with an explicit null.
void answer_null(const Invocation& inv, Result<void> result) {
  if (!result) return inv.reject(std::move(result).error());
  inv.resolve(nullptr);
}

// Both arguments are read before the operation starts, so a bad relativePath is rejected before
// any request goes out.
void cmd_download_to_file(Invocation inv) {
  auto url = ARG(std::string, "url");
  auto relative_path = ARG(std::string, "relativePath");
  answer_value(inv, download_to_file(inv.app(), url, relative_path));
}

void cmd_write_data_file(Invocation inv) {
  auto relative_path = ARG(std::string, "relativePath");
  auto data = ARG(std::vector<std::uint8_t>, "data");
  answer_null(inv, write_data_file(inv.app(), relative_path, data));
}

void cmd_delete_data_file(Invocation inv) {
  auto relative_path = ARG(std::string, "relativePath");
  answer_null(inv, delete_data_file(inv.app(), relative_path));
}

void cmd_unzip_db(Invocation inv) {
  auto zip = ARG(std::string, "zipRelativePath");
  auto dest = ARG(std::string, "destRelativePath");
  answer_value(inv, unzip_db(inv.app(), zip, dest));
}

// The URL comes first here and in ensure_db_from_zip. All three texts have the same type, so
// swapping two would still compile.
void cmd_ensure_db_from_zip(Invocation inv) {
  auto url = ARG(std::string, "url");
  auto zip = ARG(std::string, "zipRelativePath");
  auto dest = ARG(std::string, "destRelativePath");
  answer_value(inv, ensure_db_from_zip(inv.app(), url, zip, dest));
}

// The answer is the download's id, given once the transfer is handed over and not when it ends.
// Region "alps" with type "map" answers "alps_map"; the outcome follows as events carrying that
// id. An empty expectedChecksum is accepted and turns the comparison off.
void cmd_download_region(Invocation inv) {
  auto region_id = ARG(std::string, "regionId");
  auto data_type = ARG(std::string, "dataType");
  auto url = ARG(std::string, "url");
  auto expected = ARG(std::string, "expectedChecksum");
  answer_value(inv, download_region(inv.app(), region_id, data_type, url, expected));
}

// A digest that differs is a normal answer, false; a rejection means the check itself could not be
// made, for instance because no pack is recorded.
void cmd_verify_region_checksum(Invocation inv) {
  auto region_id = ARG(std::string, "regionId");
  auto data_type = ARG(std::string, "dataType");
  auto expected = ARG(std::string, "expectedChecksum");
  answer_value(inv, verify_region_checksum(inv.app(), region_id, data_type, expected));
}

void cmd_cancel_download(Invocation inv) {
  auto id = ARG(std::string, "downloadId");
  // Downloads are not tracked, so there is nothing to stop: the download runs to its end.
  log::info(kTarget, "Cancelling download: {}", id);
  inv.resolve(nullptr);
}

void cmd_get_download_progress(Invocation inv) {
  // The value is dropped on purpose: the macro is used only to reject an invocation whose
  // downloadId cannot be read.
  ARG(std::string, "downloadId");
  // Progress is reported only through "download-progress" events.
  inv.resolve(nullptr);
}

void cmd_delete_region(Invocation inv) {
  auto region_id = ARG(std::string, "regionId");
  auto data_type = ARG(std::string, "dataType");
  answer_null(inv, delete_region(inv.app(), region_id, data_type));
}

void cmd_extract_archive(Invocation inv) {
  auto archive = ARG(std::string, "archivePath");
  auto dest = ARG(std::string, "destPath");
  answer_null(inv, extract_archive(inv.app(), archive, dest));
}

// The result is already OrderedJson, so it goes to the invocation whole and skips answer_value's
// conversion to Json.
void cmd_get_available_downloads(Invocation inv) { inv.answer(get_available_downloads(inv.app())); }

void cmd_get_disk_usage(Invocation inv) { inv.answer(get_disk_usage(inv.app())); }

#undef ARG

// The kind must suit the work done inside the handler. download_region is Async because it only
// queues its transfer, whereas verify_region_checksum hashes the file before it returns and so is
// Blocking.
const CommandSpec kCommands[] = {
    {"download_to_file", CommandKind::Transfer, cmd_download_to_file},
    {"write_data_file", CommandKind::Async, cmd_write_data_file},
    {"delete_data_file", CommandKind::Async, cmd_delete_data_file},
    {"unzip_db", CommandKind::Transfer, cmd_unzip_db},
    {"ensure_db_from_zip", CommandKind::Transfer, cmd_ensure_db_from_zip},
    {"download_region", CommandKind::Async, cmd_download_region},
    {"verify_region_checksum", CommandKind::Blocking, cmd_verify_region_checksum},
    {"cancel_download", CommandKind::Async, cmd_cancel_download},
    {"get_download_progress", CommandKind::Async, cmd_get_download_progress},
    {"delete_region", CommandKind::Async, cmd_delete_region},
    {"extract_archive", CommandKind::Transfer, cmd_extract_archive},
    {"get_available_downloads", CommandKind::Async, cmd_get_available_downloads},
    {"get_disk_usage", CommandKind::Async, cmd_get_disk_usage},
};

}  // namespace

// The span refers to an array with static storage, so callers may keep it for the life of the
// program.
std::span<const CommandSpec> commands() { return kCommands; }

}  // namespace tovra::downloads
