#pragma once
// A zip reader for the zipped search databases: the central directory (ZIP64 included), entries
// in central-directory order, stored and deflate entries, the CRC-32 checked while reading.
// Written on zlib rather than libarchive because the database is chosen by central-directory
// order and every entry up to it is opened and checked; libarchive's seekable reader walks the
// entries in file-offset order and reports its own texts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/result.h"

namespace tovra::downloads {

class ZipArchive {
 public:
  struct Entry {
    std::string name;  // bytes as stored
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;
  };

  // Opens the file; the system's error text on failure.
  static Result<ZipArchive> open(const std::filesystem::path& path);
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ~ZipArchive();

  // Reads the end record and the central directory: "invalid Zip archive: {}" or
  // "unsupported Zip archive: {}".
  Result<void> read_central_directory();
  size_t size() const { return entries_.size(); }
  const Entry& entry(size_t index) const { return entries_[index]; }

  // Reads and checks the entry's local header, its encryption and its method; answers where the
  // entry's data begins.
  Result<std::uint64_t> open_entry(size_t index) const;
  // Writes the entry's decompressed bytes to `out_fd`, checking the CRC-32 ("Invalid checksum").
  Result<std::uint64_t> copy_entry(size_t index, std::uint64_t data_offset, int out_fd) const;

 private:
  explicit ZipArchive(int fd, std::uint64_t size) : fd_(fd), file_size_(size) {}
  Result<void> read_exact(std::uint64_t offset, void* out, size_t size) const;

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t archive_offset_ = 0;  // bytes prepended before the archive proper
  std::vector<Entry> entries_;
};

}  // namespace tovra::downloads
