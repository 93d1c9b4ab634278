/*
 * Lets pages find, fetch and install a newer version through commands that share an Update
 * resource. A check asks the endpoints in turn and stores the offered address, signature and size
 * under a resource number. A download streams that package to a temporary file, checks its
 * signature and only then moves the file into the Update, so a filled `package` means verified,
 * and installing refuses without it. The key and options are fixed at registration; an unusable
 * key does not stop the set-up but makes the commands answer with an error.
 */
#include "framework/addons/updater/updater_addon.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "framework/addons/http/allow_list.h"
#include "framework/addons/updater/minisign.h"
#include "framework/base64.h"
#include "framework/durable_file.h"
#include "framework/http_client.h"

namespace tovra::addons::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxDescriptionBytes = 1u << 20;  // the update description, a small JSON text

// `mutex` guards `package`. The other fields are filled in before the resource gets its number and
// are only read afterwards, so they need no lock.
struct Update : Resource {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;  // as the update description announces it
  std::mutex mutex;
  std::optional<DurableFile> package;  // downloaded and verified, not installed yet
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that itself contains `from` is not
  // replaced again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Package {
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
};

// The update's download address, signature and (when given) size for this platform: a
// "platforms" map keyed "TARGET-ARCH", or "url" and "signature" at the top.
Result<Package> package_of(const Json& answer, const UpdaterOptions& options) {
  // Once "platforms" is present it decides alone: a missing key such as "linux-x86_64" is an
  // error, and a "url" at the top is not used instead.
  const Json* entry = &answer;
  if (answer.contains("platforms")) {
    auto key = options.target + "-" + options.arch;
    if (!answer["platforms"].is_object() || !answer["platforms"].contains(key))
      return fail(fmt::format("the update offers no package for platform {}", key));
    entry = &answer["platforms"][key];
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    return fail("the update answer names no package url and signature");
  Package package{(*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>(), std::nullopt};
  if (entry->contains("size")) {
    // Refuses -1, 1.5 and "123" alike. An absent size is fine, a malformed one is not, since it
    // would otherwise silently lift the announced limit.
    if (!(*entry)["size"].is_number_unsigned()) return fail("the update answer's package size is not a whole number");
    package.size = (*entry)["size"].get<std::uint64_t>();
  }
  return package;
}

// The signature field holds the signature file, usually base64-encoded once more.
std::string signature_text(const std::string& field) {
  if (field.starts_with("untrusted comment:")) return field;
  auto decoded = base64_decode(field);
  // Text that does not decode is passed on as it is; verify_hashed then rejects it as an invalid
  // signature, so this needs no error of its own.
  return decoded ? *decoded : field;
}

bool is_https(std::string_view url) {
  auto parsed = addons::http::parse_url(url);
  return parsed && parsed->scheme == "https";
}

// Where the package waits between download and install: beside the program it replaces, so that
// installing is one rename; beside a name in the data folder for installs that cannot be
// replaced (the start-up sweep takes what a crash leaves there).
Result<fs::path> package_target(App& app, const UpdaterOptions& options) {
  if (options.appimage) return *options.appimage;
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "tovra-maps-update";
}

// A read-only view of a whole file, for signatures that sign the bytes themselves.
struct Mapping {
  // MAP_FAILED, not null, marks "nothing mapped", because that is what mmap returns on failure;
  // the destructor then has a single test for both cases.
  void* data = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

// Fills `update.package` or leaves it empty: every failure returns before the last step, so a
// later call can start afresh. The lock is held for the whole transfer, so a second download of
// the same update waits, then finds the package and succeeds at once, and an install waits as
// well.
Result<void> download(App& app, Update& update, const minisign::PublicKey& key, const UpdaterOptions& options) {
  std::lock_guard lock(update.mutex);
  if (update.package) return {};
  if (!tovra::http::is_http_url(update.url)) return fail(fmt::format("invalid update package url: {}", update.url));
  // The signature guards the contents, not who learns what is being installed, nor a package
  // swapped on the way for an older signed one: https only.
  if (!is_https(update.url))
    return fail(fmt::format("refusing to download the update over plain http: {}", update.url));
  // The smaller limit wins. With the default maximum of 512 MiB, an announced 50 MiB gives a cap
  // of 50 MiB, while an announced 600 MiB or no size at all gives 512 MiB; the message names the
  // announced size only in the first case.
  const std::uint64_t cap = std::min(options.max_package, update.size.value_or(options.max_package));
  auto too_large = [&] {
    return update.size && *update.size <= options.max_package
               ? fmt::format("the update package is larger than the {} bytes its description announces", cap)
               : fmt::format("the update package is larger than {} bytes", cap);
  };
  auto target = package_target(app, options);
  if (!target) return fail(fmt::format("could not download the update: {}", target.error()));
  remove_stale_temps_beside(*target);
  auto file = DurableFile::create_beside(*target);
  if (!file) return fail(fmt::format("could not download the update: {}", file.error()));

  minisign::Hasher hasher;
  std::uint64_t received = 0;
  long status = 0;
  bool over_cap = false;
  std::optional<std::string> write_error;
  tovra::http::Request request;
  request.url = update.url;
  // The test above sees just the address as given; this puts the same demand to the client for the
  // transfer itself.
  request.https_only = true;
  request.transport = options.transport;
  tovra::http::StreamCallbacks callbacks;
  // Returning false gives up the transfer before any of the body is written. `status` and
  // `over_cap` keep the reason, which is turned into an error after the fetch.
  callbacks.on_response = [&](long code, std::optional<std::uint64_t> length) {
    status = code;
    if (code < 200 || code >= 300) return false;
    // This is an early way out for an honest length. A response may come without one, so on_data
    // counts the bytes as well.
    if (length && *length > cap) over_cap = true;
    return !over_cap;
  };
  callbacks.on_data = [&](const char* data, size_t size) {
    // Counted before writing, so the file never grows past the cap; a package of exactly `cap`
    // bytes is still accepted.
    received += size;
    if (received > cap) {
      over_cap = true;
      return false;
    }
    if (auto written = file->write(data, size); !written) {
      write_error = written.error();
      return false;
    }
    // Hashed only after the write succeeded, so the digest covers the same bytes, in the same
    // order, as the file.
    hasher.update(data, size);
    return true;
  };
  auto outcome = tovra::http::fetch_stream(request, callbacks);
  if (!outcome) return fail(fmt::format("could not download the update: {}", outcome.error()));
  // The recorded reasons are tested before the stream's end, since a callback that stopped the
  // transfer would otherwise show up only as "the transfer was stopped". `status` starts at 0, so
  // a fetch that never reported a response fails here too.
  if (status < 200 || status >= 300) return fail(fmt::format("could not download the update: status {}", status));
  if (over_cap) return fail(too_large());
  if (write_error) return fail(fmt::format("could not download the update: {}", *write_error));
  if (outcome->end != tovra::http::StreamEnd::Complete)
    return fail("could not download the update: the transfer was stopped");
  // Write errors can surface as late as this, so it comes before the signature check and before
  // the file is kept.
  if (auto synced = file->finish(); !synced)
    return fail(fmt::format("could not download the update: {}", synced.error()));
  auto digest = hasher.digest();
  if (!digest) return fail(digest.error());
  Mapping mapping;
  auto contents = [&]() -> Result<std::string_view> {
    // mmap refuses a length of zero, so an empty file gets an empty view instead.
    if (received == 0) return std::string_view();
    mapping.size = static_cast<size_t>(received);
    // The view must stay valid until verify_hashed returns, which is why `mapping` belongs to
    // download and not to this lambda. It is mapped only when an "Ed" signature asks for the
    // bytes.
    mapping.data = ::mmap(nullptr, mapping.size, PROT_READ, MAP_SHARED, file->fd(), 0);
    if (mapping.data == MAP_FAILED) return fail(fmt::format("could not read the update: {}", std::strerror(errno)));
    return std::string_view(static_cast<const char*>(mapping.data), mapping.size);
  };
  if (auto ok = minisign::verify_hashed(key, *digest, signature_text(update.signature), contents); !ok)
    return fail(ok.error());
  // The one place where `package` is set, after both signatures have matched.
  update.package.emplace(std::move(*file));
  return {};
}

// Replaces the program file with the package that download left behind. Nothing is verified again
// here: the filled `package` is the evidence. If a step fails, `package` stays filled.
Result<void> install(Update& update, const UpdaterOptions& options) {
  std::lock_guard lock(update.mutex);
  if (!update.package) return fail("the update has not been downloaded and verified yet");
  if (!options.appimage)
    return fail(
        "this installation cannot be updated in place: only the AppImage build replaces itself; "
        "install the new version with the system's package manager");
  const fs::path& target = *options.appimage;
  // The mode is set before the commit, so the new program is executable from the moment it appears
  // under its final name.
  if (::fchmod(update.package->fd(), 0755) != 0)
    return fail(fmt::format("could not install the update: {}", std::strerror(errno)));
  if (auto done = update.package->commit(target); !done)
    return fail(fmt::format("could not install the update: {}", done.error()));
  // The file now belongs to the program's path, so the Update lets go of it; a second install
  // answers that nothing has been downloaded.
  update.package.reset();
  return {};
}

}  // namespace

// Returns -1, 0 or 1. The three numbers are compared first and the pre-release text only breaks a
// tie. Build data after "+" has no say: "v1.2.0+b5" equals "1.2".
int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    auto dash = v.find_first_of("-+");
    // Only a "-" that comes before any "+" starts a pre-release: "1.0.0-rc.1+b5" yields "rc.1",
    // but in "1.0.0+b-5" the dash is part of the build data.
    std::string_view pre = dash != std::string_view::npos && v[dash] == '-' ? v.substr(dash + 1) : "";
    v = v.substr(0, dash);
    std::array<unsigned long, 3> parts{};
    for (auto& part : parts) {
      // A part that is missing or not a number keeps its initial 0, as from_chars leaves it alone
      // on failure: "1.10" becomes {1, 10, 0}. Comparing numbers, not text, puts 10 above 9.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
      v.remove_prefix(size_t(end - v.data()));
      if (v.starts_with('.')) v.remove_prefix(1);
      (void)ec;
    }
    return std::make_pair(parts, std::string(pre.substr(0, pre.find('+'))));
  };
  auto [pa, prea] = split(a);
  auto [pb, preb] = split(b);
  if (pa != pb) return pa < pb ? -1 : 1;
  if (prea == preb) return 0;
  // An empty pre-release means a full release, which ranks above its own pre-releases, although an
  // empty string would sort first as text.
  if (prea.empty()) return 1;
  if (preb.empty()) return -1;
  return prea < preb ? -1 : 1;
}

std::string endpoint_url(std::string endpoint, const UpdaterOptions& options, std::string_view current_version) {
  endpoint = replaced(std::move(endpoint), "{{target}}", options.target);
  endpoint = replaced(std::move(endpoint), "{{arch}}", options.arch);
  return replaced(std::move(endpoint), "{{current_version}}", current_version);
}

UpdaterOptions default_updater_options() {
  UpdaterOptions options;
  utsname u{};
  options.arch = ::uname(&u) == 0 ? u.machine : "unknown";
  // The AppImage runtime sets this to the image's own path. A relative path is ignored, since its
  // meaning would depend on the working directory when the install renames onto it.
  if (const char* image = std::getenv("APPIMAGE"); image && *image && fs::path(image).is_absolute())
    options.appimage = fs::path(image);
  return options;
}

void register_updater(App& app, const AddonSettings& settings, UpdaterOptions options) {
  resources_of(app);
  auto shared = std::make_shared<const UpdaterOptions>(std::move(options));
  // The setting is the whole key file in base64, so it is decoded once here and its key line again
  // in parse_public_key. The "none" error is not shown to pages; the next step replaces it.
  auto key_text = settings.updater.is_object() ? base64_decode(settings.updater.value("pubkey", ""))
                                               : Result<std::string>(fail("none"));
  auto key = key_text ? minisign::parse_public_key(*key_text)
                      : Result<minisign::PublicKey>(fail("invalid minisign public key"));
  std::vector<std::string> endpoints;
  if (settings.updater.is_object() && settings.updater.contains("endpoints"))
    for (const auto& e : settings.updater["endpoints"])
      if (e.is_string()) endpoints.push_back(e.get<std::string>());
  std::string version = settings.version;

  // Wraps the commands that work on an existing Update: key first, then the resource number, then
  // `body`. Everything is captured by value because the commands run long after this function has
  // returned.
  auto with_key = [key](auto body) {
    return answering_async([key, body](const Invocation& inv) -> Result<OrderedJson> {
      if (!key) return fail(fmt::format("the updater's public key is unusable: {}", key.error()));
      auto update = resource_arg<Update>(inv);
      if (!update) return fail(update.error());
      return body(inv.app(), **update, *key);
    });
  };

  register_commands(
      app, "updater",
      {
          {"check", answering_async([endpoints, version, shared, key](const Invocation& inv) -> Result<OrderedJson> {
             if (!key) return fail(fmt::format("the updater's public key is unusable: {}", key.error()));
             if (endpoints.empty()) return fail("no update endpoint is configured");
             std::string last_error;
             // Endpoints are tried in order, and only a failed request or an unexpected status
             // moves on to the next. The first 200 or 204 settles the matter, even if its
             // description turns out to be unusable. When all fail, the page sees the last error.
             for (const auto& endpoint : endpoints) {
               tovra::http::Request request;
               request.url = endpoint_url(endpoint, *shared, version);
               request.headers = {{"Accept", "application/json"}};
               request.timeout = std::chrono::seconds(30);
               request.max_body = kMaxDescriptionBytes;
               request.transport = shared->transport;
               auto response = tovra::http::fetch(request);
               if (!response) {
                 last_error = response.error();
                 continue;
               }
               // 204 is the server's way of saying there is nothing newer; the page gets null, as
               // it does for a version that is not newer.
               if (response->status == 204) return OrderedJson(nullptr);
               if (response->status != 200) {
                 last_error = fmt::format("the update endpoint answered status {}", response->status);
                 continue;
               }
               auto answer = parse_json(response->body);
               if (!answer || !answer->is_object() || !answer->contains("version") || !(*answer)["version"].is_string())
                 return fail("the update endpoint's answer is not a valid update description");
               auto offered = (*answer)["version"].get<std::string>();
               // An equal or older version counts as no update, so a check does not offer a
               // downgrade.
               if (compare_versions(offered, version) <= 0) return OrderedJson(nullptr);
               auto package = package_of(*answer, *shared);
               if (!package) return fail(package.error());
               auto update = std::make_shared<Update>();
               update->version = offered;
               update->url = package->url;
               update->signature = package->signature;
               update->size = package->size;
               // Added only once all fields are set, because from here on other commands can reach
               // it by number. They take the address and signature from this object.
               auto rid = resources_of(inv.app()).add(update);
               return OrderedJson{{"rid", rid},
                                  {"currentVersion", version},
                                  {"version", offered},
                                  {"date", answer->value("pub_date", Json())},
                                  {"body", answer->value("notes", Json())},
                                  {"rawJson", to_ordered(Json(*answer))}};
             }
             return fail(fmt::format("could not check for updates: {}", last_error));
           })},
          {"download",
           with_key([shared](App& app, Update& update, const minisign::PublicKey& k) -> Result<OrderedJson> {
             if (auto done = download(app, update, k, *shared); !done) return fail(done.error());
             return OrderedJson(nullptr);
           })},
          {"install", with_key([shared](App&, Update& update, const minisign::PublicKey&) -> Result<OrderedJson> {
             if (auto done = install(update, *shared); !done) return fail(done.error());
             return OrderedJson(nullptr);
           })},
          {"download_and_install",
           with_key([shared](App& app, Update& update, const minisign::PublicKey& k) -> Result<OrderedJson> {
             // download and install each lock the Update's mutex themselves, so it must not be
             // held around both: it is not recursive. A package that is already there skips
             // straight to the install.
             if (auto done = download(app, update, k, *shared); !done) return fail(done.error());
             if (auto done = install(update, *shared); !done) return fail(done.error());
             return OrderedJson(nullptr);
           })},
      });
}

}  // namespace tovra::addons::updater
