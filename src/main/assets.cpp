/*
 * Serves the interface files embedded in the program, which are stored Brotli-compressed and found
 * by binary search over sorted keys. serve() maps a request path to an entry and unpacks it; for
 * an HTML page it also replaces the nonce placeholders and extends the policy with those nonces
 * and the page's script hashes. Body and policy must therefore be delivered together, as a nonce
 * in one is valid only through the other. get() returns a file as stored, with its placeholders
 * untouched.
 */
#include "main/assets.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "framework/invoke_key.h"
#include "framework/log.h"
#include "framework/url.h"
#include "main/assets/embedded.h"

namespace tovra::main::assets {
namespace {

// What the pages write where the program puts a fresh nonce on every load.
constexpr std::string_view kScriptNoncePlaceholder = "__TOVRA_SCRIPT_NONCE__";
constexpr std::string_view kStyleNoncePlaceholder = "__TOVRA_STYLE_NONCE__";

// lower_bound needs kAssetEntries sorted by key in plain string order; an entry out of order could
// be missed. It yields the first key not less than the wanted one, hence the equality test.
const embedded::AssetEntry* find_entry(std::string_view key) {
  auto entries = embedded::kAssetEntries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const embedded::AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

// Relies on kPageHashes being sorted by key, as find_entry does on its table. Null means that the
// page has no hashes of its own.
const embedded::PageHashes* find_page(std::string_view key) {
  auto pages = embedded::kPageHashes;
  auto it = std::lower_bound(pages.begin(), pages.end(), key,
                             [](const embedded::PageHashes& p, std::string_view k) { return p.key < k; });
  return it != pages.end() && it->key == key ? &*it : nullptr;
}

Result<std::string> decompress(const embedded::AssetBody& body) {
  // The unpacked size is stored with the body, so the buffer is allocated once at its full length.
  // The variable decoded goes in as the room available and comes back as the bytes written; a
  // shorter result counts as damage too.
  std::string out(body.size, '\0');
  size_t decoded = out.size();
  auto status =
      BrotliDecoderDecompress(body.compressed.size(), reinterpret_cast<const std::uint8_t*>(body.compressed.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != body.size)
    return fail("embedded interface file is damaged");
  return out;
}

std::uint64_t fresh_nonce() {
  // A nonce that could be guessed would let injected styles in.
  std::uint64_t value = 0;
  fill_random(&value, sizeof value);
  return value;
}

// Replaces every placeholder with a nonce of its own and answers the nonces' source expressions.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  for (size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    std::string nonce = std::to_string(fresh_nonce());
    page.replace(at, placeholder.size(), nonce);
    // Continues behind the inserted nonce. Two placeholders thus give two different nonces and two
    // source expressions, in page order.
    at += nonce.size();
    sources.push_back(fmt::format("'nonce-{}'", nonce));
  }
  return sources;
}

// One policy directive, with its sources in the order written.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The text "default-src 'self'; img-src data:;" gives two directives with one source each. The
// first word of a part is the name, and repeated names stay separate.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    size_t end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    // A part without a closing semicolon is the last one, so the remaining text becomes empty and
    // ends the loop.
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    Directive d;
    size_t p = 0;
    while (p < part.size()) {
      size_t start = part.find_first_not_of(" \t\n\r\f", p);
      if (start == std::string_view::npos) break;
      size_t stop = part.find_first_of(" \t\n\r\f", start);
      std::string word(part.substr(start, stop - start));
      if (d.name.empty())
        d.name = std::move(word);
      else
        d.sources.push_back(std::move(word));
      p = stop == std::string_view::npos ? part.size() : stop;
    }
    // Blank parts, as between two semicolons, have no name and are dropped.
    if (!d.name.empty()) directives.push_back(std::move(d));
  }
  return directives;
}

std::string join_policy(const std::vector<Directive>& directives) {
  std::string text;
  for (const auto& d : directives) {
    if (!text.empty()) text += ' ';
    text += d.name;
    for (const auto& s : d.sources) text += ' ' + s;
    text += ';';
  }
  return text;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, std::vector<std::string> sources) {
  // Must return before the directive is created: one without sources would forbid everything of
  // its kind.
  if (sources.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  // The insertion may move the vector's elements, so the iterator it returns is used from here on.
  // A new directive holds only the given sources, and browsers then apply it in place of
  // default-src for that kind.
  if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(name), {}});
  for (auto& s : sources) it->sources.push_back(std::move(s));
}

std::string_view mime_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".geojson", "application/geo+json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".pbf", "application/x-protobuf"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(key.substr(dot));
  // The byte is taken as unsigned because tolower is undefined for negative values other than EOF.
  // Lower-casing lets ".PNG" find the ".png" entry.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto [suffix, type] : kTypes)
    if (suffix == ext) return type;
  return "application/octet-stream";
}

}  // namespace

// An unknown key and a damaged file both give nullopt, but only the damage is logged.
std::optional<std::string> get(std::string_view key) {
  const auto* entry = find_entry(key);
  if (!entry) return std::nullopt;
  auto body = decompress(embedded::kAssetBodies[entry->body]);
  if (!body) {
    log::error(log::kAppTarget, "{}: {}", key, body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

std::vector<std::string_view> keys() {
  std::vector<std::string_view> out;
  out.reserve(embedded::kAssetEntries.size());
  for (const auto& e : embedded::kAssetEntries) out.push_back(e.key);
  return out;
}

// The hashes shared by all pages come first, then the page's own; a key without an entry still
// gets the shared ones.
std::vector<std::string> page_hashes(std::string_view key) {
  std::vector<std::string> out(embedded::kGlobalScriptHashes.begin(), embedded::kGlobalScriptHashes.end());
  if (const auto* page = find_page(key)) out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

Result<Served> serve(std::string_view request_path, std::string_view policy) {
  // Decoded before the lookup, since keys are compared as plain text. One leading slash is removed
  // because the candidates add their own.
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // The file itself, the page without its ".html", the folder's index page, else the landing page.
  std::string folder = path;
  while (folder.ends_with('/')) folder.pop_back();
  // The first match wins. The path "maps/" tries "/maps/", "/maps/.html", "/maps/index.html" and
  // "/index.html", so an unknown path ends at the landing page and not in an error.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + folder + "/index.html", "/index.html"};
  const embedded::AssetEntry* entry = nullptr;
  for (const auto& key : candidates)
    if ((entry = find_entry(key))) break;
  if (!entry) {
    log::error(log::kAppTarget, "no interface file for {:?} and no landing page", std::string(request_path));
    return fail(fmt::format("interface file not found: {}", request_path));
  }

  Served served;
  served.key = std::string(entry->key);
  // Taken from the key found, not from the request: "/about" answered by "/about.html" is sent as
  // text/html.
  served.mime_type = std::string(mime_type_of(served.key));
  served.body = TRY(decompress(embedded::kAssetBodies[entry->body]));
  // Other files go out unchanged and without a policy text, since nonces and hashes concern pages
  // only.
  if (!served.key.ends_with(".html")) return served;

  auto directives = split_policy(policy);
  // Filling changes the body and returns the matching sources, so both calls must run before the
  // policy is joined.
  auto script_sources = fill_nonces(served.body, kScriptNoncePlaceholder);
  for (auto& hash : page_hashes(served.key)) script_sources.push_back(std::move(hash));
  add_sources(directives, "script-src", std::move(script_sources));
  // Every embedded hash is of a script; styles are let in by nonce only.
  add_sources(directives, "style-src", fill_nonces(served.body, kStyleNoncePlaceholder));
  served.csp = join_policy(directives);
  return served;
}

}  // namespace tovra::main::assets
