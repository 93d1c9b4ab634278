/*
 * Reads a Zip archive through positioned reads on one descriptor and writes single entries to a
 * descriptor of the caller. Opening takes only the descriptor and the file size;
 * read_central_directory must run next, because it fills the entry list and the archive offset
 * that the entry methods use. For one entry, open_entry checks the local header and answers where
 * the data begins, and copy_entry takes that offset, decodes the data and compares size and
 * checksum with the directory's figures. Positions and sizes come from the archive itself, so they
 * are tested before they are used.
 */
#include "downloads/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "downloads/file_util.h"

namespace tovra::downloads {
namespace {

// Signatures are written as le32 yields them: the file bytes 50 4B 03 04 read as 0x04034b50.
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// The sizes cover the fixed part of a record; names, extra fields and comments come on top.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kBlock = 1 << 20;

// Numbers are put together byte by byte, so neither alignment nor the host's byte order matters:
// 34 12 gives 0x1234.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift, as a top byte of 0x80 or more would not fit a signed
  // int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

Error invalid(std::string_view what) { return fail("invalid Zip archive: " + std::string(what)); }
Error unsupported(std::string_view what) { return fail("unsupported Zip archive: " + std::string(what)); }

// Whether `size` bytes at `offset` lie inside a file of `file_size` bytes; offsets come from the
// file itself, so the sum is never formed where it could wrap.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  // With a file of 100 bytes, offset 90 and size 20 fail because only 10 bytes are left; the first
  // test keeps the subtraction from wrapping.
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the value is saved first.
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The object owns the descriptor from here on. The size is taken once, and later range tests
  // measure against it.
  return ZipArchive(fd, static_cast<std::uint64_t>(st.st_size));
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      archive_offset_(other.archive_offset_),
      entries_(std::move(other.entries_)) {}

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ZipArchive::read_exact(std::uint64_t offset, void* out, size_t size) const {
  if (!within(offset, size, file_size_)) return invalid("an offset points beyond the end of the file");
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    // pread may deliver less than asked, hence the loop. It leaves the file position alone, so
    // reads do not depend on their order.
    ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // The range was inside the size taken at opening, so an early end means the file has since
    // become shorter.
    if (n == 0) return fail("failed to fill whole buffer");
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> ZipArchive::read_central_directory() {
  if (file_size_ < kEndSize) return invalid("Invalid zip header");

  // The end record sits at the very end, followed only by its comment (at most 65,535 bytes).
  std::uint64_t search = std::min<std::uint64_t>(file_size_, kEndSize + 0xFFFF);
  std::vector<unsigned char> tail(search);
  TRY_VOID(read_exact(file_size_ - search, tail.data(), tail.size()));
  // Prefer a record whose comment reaches exactly to the end; failing that, take the last one
  // (some writers append bytes after the archive).
  std::optional<std::uint64_t> end_pos, loose_pos;
  // The scan starts at the last index where a whole 22-byte record fits. Testing before the
  // decrement lets it reach index 0 without wrapping: with search = 22, i starts at 1 and index 0
  // is examined.
  for (size_t i = search - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSig) continue;
    if (!loose_pos) loose_pos = file_size_ - search + i;
    // A record with a 5-byte comment must start 27 bytes before the end. Signature bytes that
    // merely occur inside a comment normally fail this test.
    if (i + kEndSize + le16(&tail[i + 20]) == search) {
      end_pos = file_size_ - search + i;
      break;
    }
  }
  if (!end_pos) end_pos = loose_pos;
  if (!end_pos) return invalid("Could not find central directory end");
  // Turns the file position back into an index of the tail buffer.
  const unsigned char* end = &tail[*end_pos - (file_size_ - search)];
  std::uint32_t disk = le16(end + 4);
  std::uint32_t cd_disk = le16(end + 6);
  std::uint64_t count = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12);
  std::uint64_t cd_offset = le32(end + 16);
  if (disk != cd_disk) return unsupported("Support for multi-disk files is not implemented");

  // The directory is taken to end where the end record begins, or where the ZIP64 record begins if
  // one is found below.
  std::uint64_t cd_end = *end_pos;
  bool zip64 = false;
  if (*end_pos >= kZip64LocatorSize) {
    unsigned char loc[kZip64LocatorSize];
    TRY_VOID(read_exact(*end_pos - kZip64LocatorSize, loc, sizeof loc));
    if (le32(loc) == kZip64LocatorSig) {
      zip64 = true;
      if (le32(loc + 16) > 1) return unsupported("Support for multi-disk files is not implemented");
      std::uint64_t z64_offset = le64(loc + 8);
      // With bytes prepended to the archive the recorded offset is short by their length; the
      // record normally sits right before the locator.
      std::uint64_t expected = *end_pos - kZip64LocatorSize - kZip64EndSize;
      unsigned char rec[kZip64EndSize];
      bool found = false;
      // The recorded offset is tried first, and the signature decides whether either place holds
      // the record.
      for (std::uint64_t at : {z64_offset, expected}) {
        // `expected` wraps to a huge value when the end record starts before byte 76; this test
        // drops it.
        if (!within(at, kZip64EndSize, file_size_)) continue;
        TRY_VOID(read_exact(at, rec, sizeof rec));
        if (le32(rec) == kZip64EndSig) {
          found = true;
          cd_end = at;
          break;
        }
      }
      if (!found) return invalid("Could not find ZIP64 central directory end");
      if (le32(rec + 16) != le32(rec + 20)) return unsupported("Support for multi-disk files is not implemented");
      // The 64-bit figures replace those of the end record, whose narrower fields may be
      // saturated.
      count = le64(rec + 32);
      cd_size = le64(rec + 40);
      cd_offset = le64(rec + 48);
    }
  }
  (void)zip64;
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) return invalid("Invalid central directory size or offset");
  // The gap between where the directory is and where it claims to be is the length of the
  // prepended bytes. With cd_end 1100, cd_size 200 and cd_offset 800, the archive begins at byte
  // 100. The test above keeps this from going below zero.
  archive_offset_ = cd_end - cd_size - cd_offset;
  // Each entry takes at least 46 bytes: a count beyond that is a damaged record, not a reason to
  // reserve memory.
  if (count > cd_size / kCentralHeaderSize) return invalid("Invalid central directory size or offset");

  // cd_size is at most cd_end, so this buffer is never larger than the file.
  std::vector<unsigned char> cd(cd_size);
  TRY_VOID(read_exact(archive_offset_ + cd_offset, cd.data(), cd.size()));
  entries_.clear();
  entries_.reserve(count);
  size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + kCentralHeaderSize > cd.size() || le32(&cd[pos]) != kCentralHeaderSig)
      return invalid("Invalid Central Directory header");
    const unsigned char* h = &cd[pos];
    Entry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.header_offset = le32(h + 42);
    // Checked before the name and extra field are touched, since both are read straight from the
    // buffer. Each length is at most 65,535, so the sum cannot wrap.
    if (pos + kCentralHeaderSize + name_len + extra_len + comment_len > cd.size())
      return invalid("Invalid Central Directory header");
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    // ZIP64 extra field: 64-bit values for the fields whose 32-bit form is saturated, in order.
    const unsigned char* x = h + kCentralHeaderSize + name_len;
    size_t xp = 0;
    while (xp + 4 <= extra_len) {
      std::uint16_t id = le16(x + xp), len = le16(x + xp + 2);
      // A field that claims to run past the extra area ends the scan, and the entry keeps the
      // values it has.
      if (xp + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const unsigned char* f = x + xp + 4;
        size_t fp = 0;
        auto take = [&](std::uint64_t& field) -> Result<void> {
          // Only saturated fields take up room: if just the compressed size and header offset are,
          // they are read at bytes 0 and 8.
          if (fp + 8 > len) return invalid("ZIP64 extra data field is too short");
          field = le64(f + fp);
          fp += 8;
          return {};
        };
        if (e.uncompressed_size == 0xFFFFFFFF) TRY_VOID(take(e.uncompressed_size));
        if (e.compressed_size == 0xFFFFFFFF) TRY_VOID(take(e.compressed_size));
        if (e.header_offset == 0xFFFFFFFF) TRY_VOID(take(e.header_offset));
      }
      xp += 4 + len;
    }
    entries_.push_back(std::move(e));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return {};
}

Result<std::uint64_t> ZipArchive::open_entry(size_t index) const {
  // The index is not checked: it must be below the number of entries read.
  const Entry& e = entries_[index];
  if (e.flags & 0x0001) return unsupported("Password required to decrypt file");
  unsigned char h[kLocalHeaderSize];
  // Shows that the sum on the next line stays within the file size and cannot wrap.
  if (!within(archive_offset_, e.header_offset, file_size_)) return invalid("Invalid local file header");
  std::uint64_t at = archive_offset_ + e.header_offset;
  if (!within(at, kLocalHeaderSize, file_size_)) return invalid("Invalid local file header");
  TRY_VOID(read_exact(at, h, sizeof h));
  if (le32(h) != kLocalHeaderSig) return invalid("Invalid local file header");
  // The local header's own name and extra lengths are used, because they may differ from those in
  // the central directory.
  std::uint64_t data = at + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
  if (e.method != 0 && e.method != 8) return unsupported("Compression method not supported");
  // Only the start is tested; data that stops too early shows while it is copied.
  if (data > file_size_) return invalid("entry data begins beyond the end of the file");
  return data;
}

Result<std::uint64_t> ZipArchive::copy_entry(size_t index, std::uint64_t data_offset, int out_fd) const {
  const Entry& e = entries_[index];
  std::unique_ptr<unsigned char[]> in(new unsigned char[kBlock]);
  std::uint64_t remaining = e.compressed_size;
  std::uint64_t offset = data_offset;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t produced = 0;

  auto read_block = [&](size_t& got) -> Result<void> {
    // A block is at most 1 MiB and never reaches past this entry's compressed data. A count of 0
    // means the end, whether of the entry or of the file.
    got = static_cast<size_t>(std::min<std::uint64_t>(remaining, kBlock));
    if (got == 0) return {};
    ssize_t n;
    do n = ::pread(fd_, in.get(), got, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error_text(errno));
    // A short read is fine: only what arrived is counted, and the next call goes on from there.
    got = static_cast<size_t>(n);
    offset += got;
    remaining -= got;
    return {};
  };
  // Never more than the declared size reaches the disk: a small archive cannot fill it.
  auto emit = [&](const unsigned char* p, size_t n) -> Result<void> {
    // `produced` never passes the declared size, so the subtraction cannot wrap. With 1,500,000
    // bytes declared and 1,048,576 written, a second full block has 451,424 bytes written and then
    // fails.
    if (n > e.uncompressed_size - produced) {
      TRY_VOID(
          write_all(out_fd, reinterpret_cast<const char*>(p), static_cast<size_t>(e.uncompressed_size - produced)));
      return invalid("entry is larger than its declared size");
    }
    crc = crc32_z(crc, p, n);
    produced += n;
    return write_all(out_fd, reinterpret_cast<const char*>(p), n);
  };

  if (e.method == 0) {
    while (remaining > 0) {
      size_t got = 0;
      TRY_VOID(read_block(got));
      if (got == 0) break;  // the file ends early; the checksum tells
      TRY_VOID(emit(in.get(), got));
    }
  } else {
    std::unique_ptr<unsigned char[]> out(new unsigned char[kBlock]);
    z_stream zs{};
    // Negative window bits select raw deflate, as Zip entries carry no zlib header or trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("could not start the deflate decoder");
    // Releases the decoder's memory on every return below, early errors included.
    struct Guard {
      z_stream* z;
      ~Guard() { inflateEnd(z); }
    } guard{&zs};
    bool finished = false;
    bool input_done = false;
    while (!finished) {
      if (zs.avail_in == 0 && !input_done) {
        size_t got = 0;
        TRY_VOID(read_block(got));
        if (got == 0) input_done = true;
        zs.next_in = in.get();
        zs.avail_in = static_cast<uInt>(got);
      }
      zs.next_out = out.get();
      zs.avail_out = kBlock;
      // Z_BUF_ERROR is let through: it only means no progress was possible this round, and the
      // test at the end of the loop settles whether the input is cut short.
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END)
        finished = true;
      else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
        return fail("corrupt deflate stream");
      else if (rc == Z_MEM_ERROR)
        return fail("out of memory while inflating");
      TRY_VOID(emit(out.get(), kBlock - zs.avail_out));
      // Input used up while the decoder still wants more: the entry is cut short, whatever its
      // checksum says.
      if (!finished && input_done && zs.avail_in == 0 && zs.avail_out != 0)
        return invalid("deflate stream ends without its end marker");
    }
  }
  // The checksum is known only after the last byte, when the output is already written. A caller
  // must therefore discard what is in out_fd on any error.
  if (static_cast<std::uint32_t>(crc) != e.crc32) return fail("Invalid checksum");
  return produced;
}

}  // namespace tovra::downloads
