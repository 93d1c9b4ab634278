#include "main/localfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "framework/data_dir.h"
#include "framework/url.h"

namespace tovra::main::localfile {
namespace {

// A GET without a range never reads a file larger than this; clients read such files by ranges.
constexpr std::uint64_t kWholeFileLimit = 524'288'000;

constexpr std::string_view kPrefixes[] = {"http://localfile.localhost/", "localfile://localhost/", "localfile://"};

using Header = std::pair<std::string, std::string>;

const Header kAllowOrigin{"Access-Control-Allow-Origin", "*"};
const Header kAcceptRanges{"Accept-Ranges", "bytes"};

// An open file descriptor, closed when the last holder lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Streams `length` bytes from `offset` with pread, so the caller's memory stays one buffer. The
// file ending early or a failing read is an error: the answer already promised its length.
class FileRangeBody final : public BodySource {
 public:
  FileRangeBody(std::shared_ptr<FileHandle> file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), position_(offset), remaining_(length), length_(length) {}

  std::uint64_t size() const override { return length_; }

  Result<size_t> read(char* buffer, size_t capacity) override {
    if (remaining_ == 0 || capacity == 0) return size_t{0};
    size_t want = remaining_ < capacity ? static_cast<size_t>(remaining_) : capacity;
    for (;;) {
      ssize_t got = ::pread(file_->fd(), buffer, want, static_cast<off_t>(position_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("Failed to read file: {}", std::strerror(errno)));
      }
      if (got == 0) return fail(fmt::format("Failed to read file: it ended {} bytes early", remaining_));
      position_ += static_cast<std::uint64_t>(got);
      remaining_ -= static_cast<std::uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }

 private:
  std::shared_ptr<FileHandle> file_;
  std::uint64_t position_;
  std::uint64_t remaining_;
  std::uint64_t length_;
};

class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  Result<size_t> read(char* buffer, size_t capacity) override {
    size_t n = std::min(capacity, text_.size() - offset_);
    std::memcpy(buffer, text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t offset_ = 0;
};

std::string_view strip_prefix(std::string_view uri) {
  for (auto prefix : kPrefixes)
    if (uri.starts_with(prefix)) return uri.substr(prefix.size());
  return uri;
}

// An unsigned decimal number with an optional leading "+"; anything else (empty, other
// characters, more than 64 bits) is no number.
std::optional<std::uint64_t> parse_position(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, 10);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

bool is_plain_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

Answer text_answer(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.headers = {kAllowOrigin};
  answer.body = std::make_shared<TextBody>(std::move(body));
  return answer;
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// The range a Range value asks for within a file of `size` bytes, or nothing when it cannot be
// satisfied. "bytes=" prefixes are all dropped and the rest is split at each "-"; fields past the
// second are not read. A value with an empty first field and a number as second field is a
// suffix range: the last N bytes.
std::optional<ByteRange> resolve_range(std::string_view value, std::uint64_t size) {
  while (value.starts_with("bytes=")) value.remove_prefix(6);
  size_t dash = value.find('-');
  std::string_view first_field = value.substr(0, dash);
  std::optional<std::string_view> second_field;
  if (dash != std::string_view::npos) {
    std::string_view rest = value.substr(dash + 1);
    second_field = rest.substr(0, rest.find('-'));
  }

  auto first = parse_position(first_field);
  auto second = second_field ? parse_position(*second_field) : std::nullopt;
  if (size == 0) return std::nullopt;

  if (first_field.empty() && second) {
    if (*second == 0) return std::nullopt;  // the last zero bytes: nothing to send
    std::uint64_t length = std::min(*second, size);
    return ByteRange{size - length, size - 1};
  }

  std::uint64_t start = first.value_or(0);
  std::uint64_t last = second.value_or(size - 1);
  if (start >= size || last < start) return std::nullopt;
  if (last >= size) last = size - 1;
  return ByteRange{start, last};
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

}  // namespace

Answer handle(const Request& request) {
  std::string relative = lossy_utf8(percent_decode(strip_prefix(request.uri)));

  if (request.method == "OPTIONS") {
    Answer answer;
    answer.status = 204;
    answer.headers = {kAllowOrigin,
                      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Range, Content-Type"},
                      {"Access-Control-Max-Age", "86400"}};
    return answer;
  }

  auto data_dir = resolve_data_dir();
  if (!data_dir) return text_answer(500, "Cannot resolve data directory");

  auto not_found = [&] { return text_answer(404, fmt::format("File not found: {}", relative)); };
  // Absolute paths and ".." components (decoded ones too) answer like a missing file, so nothing
  // outside the data directory is ever opened.
  if (!is_confined_relative(relative)) return not_found();
  fs::path path = *data_dir / fs::path(relative);

  // Non-blocking, so a FIFO in the folder cannot stall the web view's loader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return not_found();
  auto file = std::make_shared<FileHandle>(fd);

  std::uint64_t size = 0;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode) && info.st_size > 0)
    size = static_cast<std::uint64_t>(info.st_size);
  // A folder exists but has no bytes to send: it answers as an empty file, so HEAD succeeds.

  if (request.method == "HEAD") {
    Answer answer;
    answer.headers = {{"Content-Length", decimal(size)}, kAcceptRanges, kAllowOrigin};
    return answer;
  }

  if (request.range && is_plain_header_text(*request.range)) {
    auto range = resolve_range(*request.range, size);
    Answer answer;
    if (!range) {
      answer.status = 416;
      answer.headers = {{"Content-Range", fmt::format("bytes */{}", size)}, kAllowOrigin};
      return answer;
    }
    std::uint64_t length = range->last - range->first + 1;
    answer.status = 206;
    answer.headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size)},
                      {"Content-Length", decimal(length)},
                      kAcceptRanges,
                      kAllowOrigin};
    answer.body = std::make_shared<FileRangeBody>(file, range->first, length);
    return answer;
  }

  Answer answer;
  answer.headers = {{"Content-Length", decimal(size)}, kAcceptRanges, kAllowOrigin};
  if (size <= kWholeFileLimit) answer.body = std::make_shared<FileRangeBody>(file, 0, size);
  return answer;
}

Result<std::string> read_all(BodySource& body) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    size_t n = TRY(body.read(buffer, sizeof buffer));
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

}  // namespace tovra::main::localfile
