#include "framework/addons/updater/updater_addon.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "framework/addons/updater/minisign.h"
#include "framework/base64.h"
#include "framework/http_client.h"

namespace tovra::addons::updater {
namespace {

namespace fs = std::filesystem;

struct Update : Resource {
  std::string version;
  std::string url;
  std::string signature;
  std::mutex mutex;
  std::optional<std::string> verified_package;
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The update's download address and signature for this platform: a "platforms" map keyed
// "TARGET-ARCH", or "url" and "signature" at the top.
Result<std::pair<std::string, std::string>> package_of(const Json& answer, const UpdaterOptions& options) {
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
  return std::make_pair((*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>());
}

// The signature field holds the signature file, usually base64-encoded once more.
std::string signature_text(const std::string& field) {
  if (field.starts_with("untrusted comment:")) return field;
  auto decoded = base64_decode(field);
  return decoded ? *decoded : field;
}

Result<void> download(Update& update, const minisign::PublicKey& key) {
  std::lock_guard lock(update.mutex);
  if (update.verified_package) return {};
  // Any transport will do: nothing is kept unless the signature verifies.
  if (!tovra::http::is_http_url(update.url)) return fail(fmt::format("invalid update package url: {}", update.url));
  tovra::http::Request request;
  request.url = update.url;
  auto response = tovra::http::fetch(request);
  if (!response) return fail(fmt::format("could not download the update: {}", response.error()));
  if (response->status < 200 || response->status >= 300)
    return fail(fmt::format("could not download the update: status {}", response->status));
  if (auto ok = minisign::verify(key, response->body, signature_text(update.signature)); !ok) return fail(ok.error());
  update.verified_package = std::move(response->body);
  return {};
}

Result<void> install(Update& update, const UpdaterOptions& options) {
  std::lock_guard lock(update.mutex);
  if (!update.verified_package) return fail("the update has not been downloaded and verified yet");
  if (!options.appimage)
    return fail("this installation cannot be updated in place: only the AppImage build replaces itself; "
                "install the new version with the system's package manager");
  const fs::path& target = *options.appimage;
  fs::path temp = target.parent_path() / fmt::format(".{}.update-{}", target.filename().string(), ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return fail(fmt::format("could not install the update: {}", std::strerror(errno)));
  const std::string& bytes = *update.verified_package;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("could not install the update: {}", std::strerror(saved)));
  }
  return {};
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    auto dash = v.find_first_of("-+");
    std::string_view pre = dash != std::string_view::npos && v[dash] == '-' ? v.substr(dash + 1) : "";
    v = v.substr(0, dash);
    std::array<unsigned long, 3> parts{};
    for (auto& part : parts) {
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
  if (const char* image = std::getenv("APPIMAGE"); image && *image && fs::path(image).is_absolute())
    options.appimage = fs::path(image);
  return options;
}

void register_updater(App& app, const AddonSettings& settings, UpdaterOptions options) {
  resources_of(app);
  auto shared = std::make_shared<const UpdaterOptions>(std::move(options));
  auto key_text = settings.updater.is_object() ? base64_decode(settings.updater.value("pubkey", "")) : Result<std::string>(fail("none"));
  auto key = key_text ? minisign::parse_public_key(*key_text) : Result<minisign::PublicKey>(fail("invalid minisign public key"));
  std::vector<std::string> endpoints;
  if (settings.updater.is_object() && settings.updater.contains("endpoints"))
    for (const auto& e : settings.updater["endpoints"])
      if (e.is_string()) endpoints.push_back(e.get<std::string>());
  std::string version = settings.version;

  auto with_key = [key](auto body) {
    return answering_async([key, body](const Invocation& inv) -> Result<OrderedJson> {
      if (!key) return fail(fmt::format("the updater's public key is unusable: {}", key.error()));
      auto update = resource_arg<Update>(inv);
      if (!update) return fail(update.error());
      return body(**update, *key);
    });
  };

  register_commands(
      app, "updater",
      {
          {"check", answering_async([endpoints, version, shared, key](const Invocation& inv) -> Result<OrderedJson> {
             if (!key) return fail(fmt::format("the updater's public key is unusable: {}", key.error()));
             if (endpoints.empty()) return fail("no update endpoint is configured");
             std::string last_error;
             for (const auto& endpoint : endpoints) {
               tovra::http::Request request;
               request.url = endpoint_url(endpoint, *shared, version);
               request.headers = {{"Accept", "application/json"}};
               request.timeout = std::chrono::seconds(30);
               auto response = tovra::http::fetch(request);
               if (!response) {
                 last_error = response.error();
                 continue;
               }
               if (response->status == 204) return OrderedJson(nullptr);
               if (response->status != 200) {
                 last_error = fmt::format("the update endpoint answered status {}", response->status);
                 continue;
               }
               auto answer = parse_json(response->body);
               if (!answer || !answer->is_object() || !answer->contains("version") || !(*answer)["version"].is_string())
                 return fail("the update endpoint's answer is not a valid update description");
               auto offered = (*answer)["version"].get<std::string>();
               if (compare_versions(offered, version) <= 0) return OrderedJson(nullptr);
               auto package = package_of(*answer, *shared);
               if (!package) return fail(package.error());
               auto update = std::make_shared<Update>();
               update->version = offered;
               update->url = package->first;
               update->signature = package->second;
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
          {"download", with_key([](Update& update, const minisign::PublicKey& k) -> Result<OrderedJson> {
             if (auto done = download(update, k); !done) return fail(done.error());
             return OrderedJson(nullptr);
           })},
          {"install", with_key([shared](Update& update, const minisign::PublicKey&) -> Result<OrderedJson> {
             if (auto done = install(update, *shared); !done) return fail(done.error());
             return OrderedJson(nullptr);
           })},
          {"download_and_install", with_key([shared](Update& update, const minisign::PublicKey& k) -> Result<OrderedJson> {
             if (auto done = download(update, k); !done) return fail(done.error());
             if (auto done = install(update, *shared); !done) return fail(done.error());
             return OrderedJson(nullptr);
           })},
      });
}

}  // namespace tovra::addons::updater
