#pragma once
// Data files placed in the data directory by the interface, and the buffer size of transfers.
#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/result.h"

namespace tovra::downloads {

// Bytes libcurl hands over per chunk for file downloads: large enough that writing to disk costs
// few system calls, small enough that memory stays flat whatever the file's size.
inline constexpr long kTransferBufferSize = 512 * 1024;

Result<void> write_data_file(App& app, std::string_view relative_path, const std::vector<std::uint8_t>& data);
Result<void> delete_data_file(App& app, std::string_view relative_path);

}  // namespace tovra::downloads
