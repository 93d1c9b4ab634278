#pragma once
// Unpacking a plain tar archive (old, ustar, GNU, pax) into a folder, safely: leading "/" and "."
// dropped, entries with ".." skipped, nothing written outside the destination through a link, no
// link created that points outside it, devices and pipes written as plain files.
#include <filesystem>
#include <optional>

#include "framework/result.h"

namespace tovra::downloads {

// The whole job of extract_archive: the error texts are the command's own.
Result<void> extract_tar(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Resolves `path` as the system would, following every symbolic link on the way; the part that
// does not exist is taken as written. None when the links loop.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path);

}  // namespace tovra::downloads
