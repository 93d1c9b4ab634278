// A test-only stand-in for the built-in configuration, the interface files and the local file
// protocol, so the real-window tests can run the desktop layer before those parts are linked
// into the program. It follows the same rules in their simplest form; the program never uses it.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "framework/data_dir.h"
#include "main/gui/gui_main.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra;
using namespace tovra::main;

// A file that cannot be opened yields an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Filled once, on first use, and kept until the program ends, so a reference to the array stays
// valid.
const std::array<std::uint8_t, 32 * 32 * 4>& icon_pixels() {
  static const auto pixels = [] {
    std::array<std::uint8_t, 32 * 32 * 4> p{};
    for (size_t i = 0; i < p.size(); i += 4) p[i] = 0x20, p[i + 1] = 0x80, p[i + 2] = 0xc0, p[i + 3] = 0xff;
    return p;
  }();
  return pixels;
}

AppContext standin_context() {
  AppContext context;
  context.product_name = "Tovra Maps";
  context.version = "1.2.1";
  context.identifier = "example.tovra.maps1";
  context.windows = {
      WindowDefinition{"main", "index.html", "Tovra Maps", 1280, 800, 800, 600, true, true, true, false},
      WindowDefinition{"splashscreen", "splashscreen.html", "Tovra Maps", 1280, 720, std::nullopt, std::nullopt,
                       true, false, false, true},
  };
  context.csp =
      "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: https: blob: http://localfile.localhost; connect-src 'self' blob: ipc: "
      "http://ipc.localhost http://localfile.localhost https://tovra-maps.example https://*.tovra-maps.example "
      "wss:; font-src 'self' data:; worker-src 'self' blob:;";
  context.window_icon = IconImage{icon_pixels(), 32, 32};
  context.tray_icon = IconImage{icon_pixels(), 32, 32};
  std::vector<fs::path> scripts;
  for (auto& entry : fs::directory_iterator(fs::path(TOVRA_SOURCE_DIR) / "config" / "scripts"))
    if (entry.path().extension() == ".js") scripts.push_back(entry.path());
  // Directory iteration has no defined order; sorting makes the scripts load by file name.
  std::sort(scripts.begin(), scripts.end());
  for (auto& script : scripts) context.frontend_scripts.push_back(read_text(script));
  return context;
}

Result<assets::Served> standin_serve(std::string_view path) {
  std::string key(path);
  if (key == "/" || key.empty()) key = "/index.html";
  // The leading slash has to go, because joining an absolute path would discard the folder before
  // it.
  fs::path file = fs::path(TOVRA_SOURCE_DIR) / "tests" / "e2e" / "pages" / key.substr(1);
  std::error_code ec;
  // Refuses any path containing two dots in a row, even inside a name such as "a..b".
  if (key.find("..") != std::string::npos || !fs::is_regular_file(file, ec)) return fail("not found: " + key);
  assets::Served served{key, "text/html", read_text(file), std::nullopt};
  if (key.ends_with(".js")) served.mime_type = "text/javascript";
  else served.csp = standin_context().csp;
  return served;
}

// Streams length bytes of a file from offset onwards, without loading it whole. done_ never
// exceeds length_, so the subtraction in read() cannot wrap.
class FileBody : public localfile::BodySource {
 public:
  FileBody(fs::path path, std::uint64_t offset, std::uint64_t length)
      : in_(path, std::ios::binary), length_(length) {
    in_.seekg(std::streamoff(offset));
  }
  std::uint64_t size() const override { return length_; }
  Result<size_t> read(char* buffer, size_t capacity) override {
    // With length 10 and capacity 4, successive reads give 4, 4, 2 and then 0, which means the
    // end.
    size_t want = size_t(std::min<std::uint64_t>(capacity, length_ - done_));
    if (want == 0) return size_t{0};
    in_.read(buffer, std::streamsize(want));
    size_t got = size_t(in_.gcount());
    // Bytes are still owed here, so returning 0 would pass a shortened or unreadable file off as
    // complete.
    if (got == 0) return fail("read failed");
    done_ += got;
    return got;
  }

 private:
  std::ifstream in_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
};

// Decodes once only: "%41" becomes "A", while "%2541" becomes "%41". Incomplete or non-hex escapes
// are copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit((unsigned char)text[i + 1]) &&
        std::isxdigit((unsigned char)text[i + 2])) {
      out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

localfile::Answer standin_localfile(const localfile::Request& request) {
  // Every answer below carries this header, errors included, so a page on another origin can read
  // the status.
  const std::pair<std::string, std::string> cors{"Access-Control-Allow-Origin", "*"};
  std::string_view uri = request.uri;
  // The longer localfile prefix must come before the bare one, or "localhost/" would remain in the
  // path.
  for (std::string_view prefix : {"http://localfile.localhost/", "localfile://localhost/", "localfile://"}) {
    if (uri.starts_with(prefix)) {
      uri.remove_prefix(prefix.size());
      break;
    }
  }
  // Decoding precedes the confinement check, so an escaped "%2e%2e" is judged as "..".
  std::string relative = percent_decode(uri);
  if (request.method == "OPTIONS") return {204, {cors}, nullptr};
  auto dir = resolve_data_dir();
  if (!dir) return {500, {cors}, nullptr};
  std::error_code ec;
  fs::path file = *dir / relative;
  if (!is_confined_relative(relative) || !fs::exists(file, ec)) return {404, {cors}, nullptr};
  // A folder exists but is not a regular file, so it counts as size 0.
  std::uint64_t size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
  if (request.method == "HEAD")
    return {200, {{"Content-Length", std::to_string(size)}, {"Accept-Ranges", "bytes"}, cors}, nullptr};
  if (request.range) {
    std::string value = *request.range;
    while (value.starts_with("bytes=")) value.erase(0, 6);
    auto dash = value.find('-');
    // Both ends are inclusive. For a size of 1000, "500-" gives 500 to 999 and "200-2000" is cut
    // to 999. An empty file avoids size - 1 here and is answered with 416.
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    std::string a = value.substr(0, dash), b = dash == std::string::npos ? "" : value.substr(dash + 1);
    if (!a.empty()) first = std::stoull(a);
    if (!b.empty()) last = std::stoull(b);
    // In the suffix form the number is a count: "-200" of 1000 bytes gives 800 to 999. A count
    // above the size selects the whole file.
    if (a.empty() && !b.empty()) first = size - std::min<std::uint64_t>(size, last), last = size - 1;
    if (size == 0 || first >= size || last < first)
      return {416, {{"Content-Range", fmt::format("bytes */{}", size)}, cors}, nullptr};
    last = std::min(last, size - 1);
    return {206,
            {{"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)},
             {"Content-Length", std::to_string(last - first + 1)},
             {"Accept-Ranges", "bytes"},
             cors},
            std::make_shared<FileBody>(file, first, last - first + 1)};
  }
  return {200,
          {{"Content-Length", std::to_string(size)}, {"Accept-Ranges", "bytes"}, cors},
          std::make_shared<FileBody>(file, 0, size)};
}

}  // namespace

// Passes the three functions themselves, so the desktop layer decides when each is called; its
// result becomes the exit code.
int main() {
  return tovra::main::gui::run(tovra::main::gui::Sources{standin_context, standin_serve, standin_localfile});
}
