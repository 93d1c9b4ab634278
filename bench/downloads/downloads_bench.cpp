// In-process throughput of the pieces that bound the offline-data commands: the streamed
// SHA-256 of a pack and the zip entry copy (stored and deflate).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/scratch.h"
#include "downloads/downloads.h"
#include "downloads/zip_reader.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder removed when the benchmark program ends.
fs::path scratch() {
  // Made at the first call and shared by the benchmarks below, which therefore use different names
  // for their input files.
  static tovra::bench::Scratch scratch;
  return scratch.path;
}

// A xorshift generator with a fixed start: the same size gives the same bytes in every run, and
// they hardly compress. The start must not be zero, because shifts and xors would then yield zeros
// for ever.
std::string pseudo_random(size_t size) {
  std::string data(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

// The temporary stream is closed at the end of the statement, so the data has left its buffer
// before a benchmark opens the file.
void write(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Zip numbers are little-endian: the low byte goes first here and the low half first in put32, so
// 0x04034b50 is written as 50 4b 03 04.
void put16(std::string& s, unsigned v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF); }
void put32(std::string& s, unsigned v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// One-entry zip, stored or deflated.
std::string one_entry_zip(const std::string& data, bool deflate) {
  std::string payload = data;
  if (deflate) {
    z_stream zs{};
    // Negative window bits give a raw deflate stream without zlib's header and trailer, which is
    // what a zip entry holds.
    deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound covers the worst case, so one call with Z_FINISH can take the whole input; the
    // resize afterwards cuts the unused tail.
    payload.assign(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(payload.data());
    zs.avail_out = static_cast<uInt>(payload.size());
    ::deflate(&zs, Z_FINISH);
    payload.resize(zs.total_out);
    deflateEnd(&zs);
  }
  // Zip wants the checksum of the uncompressed data, whichever method stores it.
  unsigned crc =
      static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const std::string name = "a.db";
  std::string z;
  put32(z, 0x04034b50), put16(z, 20), put16(z, 0), put16(z, deflate ? 8 : 0), put32(z, 0), put32(z, crc);
  put32(z, static_cast<unsigned>(payload.size())), put32(z, static_cast<unsigned>(data.size()));
  put16(z, static_cast<unsigned>(name.size())), put16(z, 0);
  z += name;
  z += payload;
  // The closing record needs the offset and size of the central directory, so both are measured
  // while writing. The local header takes 30 bytes and the name 4, which puts this offset at 34
  // plus the payload size.
  size_t cd = z.size();
  put32(z, 0x02014b50), put16(z, 20), put16(z, 20), put16(z, 0), put16(z, deflate ? 8 : 0), put32(z, 0), put32(z, crc);
  put32(z, static_cast<unsigned>(payload.size())), put32(z, static_cast<unsigned>(data.size()));
  put16(z, static_cast<unsigned>(name.size())), put16(z, 0);
  // The last zero is the offset of the local header: the only entry starts the file.
  put16(z, 0), put16(z, 0), put16(z, 0), put32(z, 0), put32(z, 0);
  z += name;
  size_t cd_size = z.size() - cd;
  put32(z, 0x06054b50), put16(z, 0), put16(z, 0), put16(z, 1), put16(z, 1), put32(z, static_cast<unsigned>(cd_size));
  put32(z, static_cast<unsigned>(cd)), put16(z, 0);
  return z;
}

void BM_FileChecksum(benchmark::State& state) {
  // The argument is in MiB: 64 << 20 is 67,108,864 bytes.
  auto size = static_cast<size_t>(state.range(0)) << 20;
  fs::path path = scratch() / "pack.bin";
  write(path, pseudo_random(size));
  for (auto _ : state) benchmark::DoNotOptimize(tovra::downloads::calculate_file_checksum(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FileChecksum)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ZipEntryCopy(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0)) << 20;
  bool deflate = state.range(1) != 0;
  fs::path path = scratch() / (deflate ? "deflate.zip" : "stored.zip");
  // Half text-like, half noise: the deflated entry has real work to do.
  std::string data = pseudo_random(size / 2) + std::string(size - size / 2, 'q');
  write(path, one_entry_zip(data, deflate));
  fs::path out = scratch() / "out.db";
  for (auto _ : state) {
    // The archive is opened and its directory read anew in each iteration, so those steps are part
    // of the measured time.
    auto zip = tovra::downloads::ZipArchive::open(path);
    (void)zip->read_central_directory();
    auto at = zip->open_entry(0);
    // O_TRUNC empties the output of the previous iteration, so every copy writes a file from
    // nothing.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(zip->copy_entry(0, *at, fd));
    ::close(fd);
  }
  // Counts unpacked bytes for both methods, which keeps the stored and deflated rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ZipEntryCopy)->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMillisecond);

}  // namespace
