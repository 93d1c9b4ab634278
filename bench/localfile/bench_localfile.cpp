// Ranged reads of 16 KiB and 1 MiB from one large file: through `localfile::handle` (address
// decoding, confinement, open, stat, range parsing, streamed body) and through a plain pread loop
// over the same ranges, with the file held open and opened per read.
//
//   TOVRA_BENCH_FILE_SIZE   size of the test file in bytes (default 1 GiB)
//   TOVRA_BENCH_DIR         folder for the test file (default: the system's temporary folder)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "main/localfile.h"

namespace {

namespace fs = std::filesystem;
namespace lf = tovra::main::localfile;

std::uint64_t file_size() {
  const char* text = std::getenv("TOVRA_BENCH_FILE_SIZE");
  return text && *text ? std::strtoull(text, nullptr, 10) : (std::uint64_t{1} << 30);
}

// A data home with one file of the requested size, written once with non-zero bytes so every
// read touches real pages; removed at exit.
struct BenchFile {
  fs::path home;
  fs::path path;
  std::uint64_t size;

  BenchFile() : size(file_size()) {
    const char* dir = std::getenv("TOVRA_BENCH_DIR");
    fs::path base = dir && *dir ? fs::path(dir) : fs::temp_directory_path();
    std::string tmpl = (base / "tovra-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    home = tmpl;
    fs::create_directories(home / "tovra-maps" / "map-tiles");
    path = home / "tovra-maps" / "map-tiles" / "big.pmtiles";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(7);
    for (auto& b : block) b = static_cast<char>(random());
    for (std::uint64_t written = 0; written < size;) {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(block.size(), size - written));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
      written += n;
    }
    ::close(fd);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

// The same pseudo-random range starts for every variant.
std::vector<std::uint64_t> range_starts(std::uint64_t length) {
  std::vector<std::uint64_t> starts(4096);
  std::mt19937_64 random(42);
  std::uint64_t span = bench_file().size - length;
  for (auto& s : starts) s = random() % (span + 1);
  return starts;
}

void BM_LocalFileHandle(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  auto starts = range_starts(length);
  std::vector<char> buffer(64 * 1024);
  size_t i = 0;
  for (auto _ : state) {
    std::uint64_t first = starts[i++ % starts.size()];
    lf::Answer answer = lf::handle({"GET", "http://localfile.localhost/map-tiles/big.pmtiles",
                                    "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1)});
    if (answer.status != 206 || !answer.body) state.SkipWithError("unexpected answer");
    for (;;) {
      auto n = answer.body->read(buffer.data(), buffer.size());
      if (!n) state.SkipWithError(n.error().c_str());
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}

void pread_range(int fd, std::vector<char>& buffer, std::uint64_t first, std::uint64_t length) {
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), length));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(first));
    if (n <= 0) std::abort();
    benchmark::DoNotOptimize(buffer.data());
    first += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
}

void BM_PreadOpenFile(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  auto starts = range_starts(length);
  std::vector<char> buffer(64 * 1024);
  int fd = ::open(bench_file().path.c_str(), O_RDONLY);
  size_t i = 0;
  for (auto _ : state) pread_range(fd, buffer, starts[i++ % starts.size()], length);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}

void BM_PreadOpenPerRead(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  auto starts = range_starts(length);
  std::vector<char> buffer(64 * 1024);
  size_t i = 0;
  for (auto _ : state) {
    int fd = ::open(bench_file().path.c_str(), O_RDONLY);
    pread_range(fd, buffer, starts[i++ % starts.size()], length);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}

BENCHMARK(BM_LocalFileHandle)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_PreadOpenFile)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_PreadOpenPerRead)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_file();  // written before the first timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
