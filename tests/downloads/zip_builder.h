/*
 * Callers queue entry plans with add(), and nothing is written until build(). That method is const
 * and works on locals, so a builder can be built repeatedly with the same result. build() writes a
 * local header and payload for each plan in insertion order, remembering the CRC, sizes and offset
 * it used. It then replays those values into the central directory and closes with the end
 * records. The setters return the builder so that calls chain.
 */
#pragma once
// Builds zip archives byte by byte for tests, including the damaged and unusual ones no tool
// writes on request: wrong CRC, encrypted flag, other methods, forced ZIP64, a central directory
// in a different order from the entries.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra::test {

// Tests fill this with positional and designated initializers, so the declaration order of the
// fields matters: reordering them breaks those initializers or changes their meaning.
struct ZipEntryPlan {
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 deflate, anything else as given
  bool encrypted = false;
  bool bad_crc = false;
  bool zip64 = false;                            // 64-bit sizes and offset in extra fields
  std::optional<std::uint64_t> declared_size;    // uncompressed size recorded instead of the true one
  std::optional<std::uint64_t> declared_offset;  // local-header offset recorded (needs zip64)
  bool no_end_marker = false;                    // deflate stream flushed but never finished
};

class ZipBuilder {
 public:
  ZipBuilder& add(ZipEntryPlan spec) {
    plans_.push_back(std::move(spec));
    return *this;
  }
  // The central directory lists the entries in this order (indexes into the added entries).
  ZipBuilder& central_order(std::vector<size_t> order) {
    // Each index must be below the number of added entries, since build() uses it unchecked. An
    // empty list means insertion order; an entry left out keeps its local bytes but gets no
    // directory record.
    order_ = std::move(order);
    return *this;
  }
  ZipBuilder& zip64_end() {
    zip64_end_ = true;
    return *this;
  }
  ZipBuilder& multi_disk() {
    multi_disk_ = true;
    return *this;
  }

  std::string build() const {
    std::string out;
    struct Written {
      std::uint32_t crc;
      std::uint64_t csize, usize, offset;
    };
    std::vector<Written> written;
    for (const auto& s : plans_) {
      // Only method 8 changes the bytes. With another method number the raw data is written under
      // that number.
      std::string payload = s.method == 8 ? deflate(s.data, s.no_end_marker) : s.data;
      // The CRC covers the uncompressed data. Flipping bits with a nonzero constant yields a value
      // that differs from the true one.
      std::uint32_t crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(s.data.data()), static_cast<uInt>(s.data.size())));
      if (s.bad_crc) crc ^= 0xDEADBEEF;
      // out.size() is taken before the header is appended, so it is the offset of this entry's
      // local header.
      Written w{crc, payload.size(), s.declared_size.value_or(s.data.size()), out.size()};
      std::string extra;
      if (s.zip64) {
        put16(extra, 0x0001);
        // Two 8-byte values follow, uncompressed size first. The 32-bit size fields below then
        // hold 0xFFFFFFFF, which sends a reader here.
        put16(extra, 16);
        put64(extra, w.usize);
        put64(extra, w.csize);
      }
      put32(out, 0x04034b50);
      put16(out, s.zip64 ? 45 : 20);
      put16(out, s.encrypted ? 1 : 0);
      put16(out, s.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, crc);
      put32(out, s.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.csize));
      put32(out, s.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.usize));
      put16(out, static_cast<std::uint16_t>(s.name.size()));
      put16(out, static_cast<std::uint16_t>(extra.size()));
      out += s.name;
      out += extra;
      out += payload;
      written.push_back(w);
    }
    std::vector<size_t> order = order_;
    if (order.empty())
      for (size_t i = 0; i < plans_.size(); ++i) order.push_back(i);
    std::uint64_t cd_start = out.size();
    for (size_t i : order) {
      const auto& s = plans_[i];
      const auto& w = written[i];
      std::string extra;
      if (s.zip64) {
        put16(extra, 0x0001);
        // The directory copy also carries the offset: 3 * 8 = 24 bytes.
        put16(extra, 24);
        put64(extra, w.usize);
        put64(extra, w.csize);
        put64(extra, s.declared_offset.value_or(w.offset));
      }
      put32(out, 0x02014b50);
      put16(out, 0x031E);
      put16(out, s.zip64 ? 45 : 20);
      put16(out, s.encrypted ? 1 : 0);
      put16(out, s.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, w.crc);
      put32(out, s.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.csize));
      put32(out, s.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.usize));
      put16(out, static_cast<std::uint16_t>(s.name.size()));
      put16(out, static_cast<std::uint16_t>(extra.size()));
      put16(out, 0);
      put16(out, 0);
      put16(out, 0);
      put32(out, 0100644u << 16);
      put32(out, s.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.offset));
      out += s.name;
      out += extra;
    }
    // Must be taken before any end record is appended, or their bytes would count as directory.
    std::uint64_t cd_size = out.size() - cd_start;
    if (zip64_end_) {
      std::uint64_t z64_at = out.size();
      put32(out, 0x06064b50);
      // The size of the rest of this record: 2+2+4+4+8+8+8+8 = 44.
      put64(out, 44);
      put16(out, 45);
      put16(out, 45);
      put32(out, 0);
      put32(out, 0);
      put64(out, order.size());
      put64(out, order.size());
      put64(out, cd_size);
      put64(out, cd_start);
      put32(out, 0x07064b50);
      put32(out, 0);
      put64(out, z64_at);
      put32(out, 1);
    }
    put32(out, 0x06054b50);
    // Claims to be disk 1 while the directory starts on disk 0, which marks a split archive.
    put16(out, multi_disk_ ? 1 : 0);
    put16(out, 0);
    put16(out, zip64_end_ ? 0xFFFF : static_cast<std::uint16_t>(order.size()));
    put16(out, zip64_end_ ? 0xFFFF : static_cast<std::uint16_t>(order.size()));
    put32(out, zip64_end_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_size));
    put32(out, zip64_end_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_start));
    put16(out, 0);
    return out;
  }

  static std::string deflate(const std::string& data, bool no_end_marker = false) {
    z_stream zs{};
    // Negative window bits give a raw deflate stream, without the zlib header and checksum that
    // zip entries do not have.
    deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    ::deflate(&zs, no_end_marker ? Z_SYNC_FLUSH : Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }

 private:
  // Low byte first, whatever the host's byte order. The wider helpers build on this: put32 of
  // 0x04034b50 gives 50 4b 03 04.
  static void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
  }
  static void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
    put32(s, static_cast<std::uint32_t>(v >> 32));
  }

  std::vector<ZipEntryPlan> plans_;
  std::vector<size_t> order_;
  bool zip64_end_ = false;
  bool multi_disk_ = false;
};

}  // namespace tovra::test
