/*
 * Keeps each loaded store in memory as a resource and mirrors it to a JSON file. `load` turns a
 * name into a checked path, returns the store already loaded for that path or reads the file, and
 * answers with the resource number that the key commands need. Those commands go through on_store,
 * which holds the store's mutex around the work and the save that may follow. Both loading and
 * saving check the path again for links, because the file system can change between calls. The
 * app's resource table is the shared list of loaded stores.
 */
#include "framework/addons/store/store_addon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "framework/durable_file.h"

namespace tovra::addons::store {
namespace {

namespace fs = std::filesystem;

// `load` fills in a store before adding it to the resource table. The name, file, defaults and
// auto_save stay fixed from then on, so find_loaded can compare files without the mutex. `entries`
// changes later and is touched only under `mutex`.
struct Store : Resource {
  std::string name;  // as the page named it
  fs::path file;
  std::mutex mutex;
  OrderedJson defaults = OrderedJson::object();
  OrderedJson entries = OrderedJson::object();
  bool auto_save = true;
};

std::string invalid_name(const std::string& name) { return fmt::format("invalid store path: {}", name); }

// Store names are plain relative paths inside the data directory that lead through no symbolic
// link: a link could take the store, and the sign-in data in it, anywhere.
Result<fs::path> store_file(App& app, const std::string& name) {
  fs::path relative(name);
  bool plain = !name.empty() && relative.is_relative();
  // The parts are compared one by one, so a name such as "a..b" passes while "a/../b" is refused.
  for (const auto& part : relative)
    if (part == ".." || part == ".") plain = false;
  // A NUL would end the C string given to lstat early, so the path checked would differ from the
  // path named.
  if (!plain || name.find('\0') != std::string::npos) return fail(invalid_name(name));
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  fs::path at = *dir;
  // Every step below the data directory is looked at, not just the last. For "a/b.json" that is
  // first "a", then "a/b.json". The data directory itself is not tested. An empty part comes from
  // a trailing slash and adds nothing to check.
  for (const auto& part : relative) {
    if (part.empty()) continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) break;  // not there yet: the store makes it, without links
    if (S_ISLNK(st.st_mode)) return fail(invalid_name(name));
  }
  return *dir / relative;
}

Result<OrderedJson> read_file(const std::string& name, const fs::path& file, const OrderedJson& defaults) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last part is a link, even one put there
  // after store_file looked. It does not cover the folders before it, which are store_file's part.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A file that does not exist yet is no error: the store starts from its defaults, and nothing is
  // written until a save.
  if (fd < 0 && errno == ENOENT) return defaults;
  if (fd < 0 && errno == ELOOP) return fail(invalid_name(name));
  if (fd < 0) return fail(fmt::format("failed to read store {}: {}", file.string(), std::strerror(errno)));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has taken nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("failed to read store {}: {}", file.string(), std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = parse_ordered_json(text);
  // Valid JSON of another kind, such as an array, is refused too, since the key commands work on
  // an object.
  if (!parsed || !parsed->is_object())
    return fail(fmt::format("failed to deserialize store {}: {}", file.string(),
                            parsed ? std::string("expected a JSON object") : parsed.error()));
  return std::move(*parsed);
}

// Written whole through a DurableFile, readable by the user alone: the store holds sign-in data.
// The name is checked again first, in case a folder on the way became a link since it loaded.
Result<void> write_file(App& app, const std::string& name, const OrderedJson& entries) {
  auto file = store_file(app, name);
  if (!file) return fail(file.error());
  auto failed = [&](const std::string& why) {
    return fail(fmt::format("failed to save store {}: {}", file->string(), why));
  };
  std::error_code ec;
  // Missing folders are made here, so a name like "a/b.json" can be saved before "a" exists.
  fs::create_directories(file->parent_path(), ec);
  if (ec) return failed(ec.message());
  // The first check stops at the first part that does not exist. Now that the folders are there,
  // the second one can look at all of them.
  if (auto again = store_file(app, name); !again) return fail(again.error());
  // The text is compact, with no indent, and non-ASCII characters stay as they are. With
  // `replace`, invalid UTF-8 in a value becomes the replacement character; the default handler
  // would throw instead.
  std::string text = entries.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  if (auto done = replace_file_contents(*file, text, 0600); !done) return failed(done.error());
  return {};
}

std::shared_ptr<Store> find_loaded(App& app, const fs::path& file, ResourceId* rid) {
  // Paths are compared part by part as text, so "a//b.json" finds the store loaded as "a/b.json".
  // `rid` is written only when a store is found.
  for (auto& [id, store] : resources_of(app).all<Store>())
    if (store->file == file) {
      *rid = id;
      return store;
    }
  return nullptr;
}

// Runs `body` on the store the page names, under its lock; saves afterwards when it changed
// something and the store saves automatically.
template <class F>
AddonCommand on_store(bool changes, F body) {
  // `changes` says whether the command may alter the entries, not whether it did: deleting a key
  // that is not there still saves. A body that fails is not followed by a save.
  return answering([changes, body](const Invocation& inv) -> Result<OrderedJson> {
    auto found = resource_arg<Store>(inv);
    if (!found) return fail(found.error());
    // This copy keeps the store alive until the command is done, even if a page closes its
    // resource number meanwhile.
    auto store = *found;
    // The lock covers the save as well as the change, so two commands on one store write their
    // files in the order of their changes.
    std::lock_guard lock(store->mutex);
    Result<OrderedJson> answer = body(inv, *store);
    if (answer && changes && store->auto_save)
      if (auto saved = write_file(inv.app(), store->name, store->entries); !saved) return fail(saved.error());
    return answer;
  });
}

Result<std::string> key_of(const Invocation& inv) { return inv.arg<std::string>("key"); }

}  // namespace

void register_store(App& app) {
  resources_of(app);
  register_commands(app, "store",
                    {
                        {"load", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto name = inv.arg<std::string>("path");
                           if (!name) return fail(name.error());
                           auto options = inv.opt_arg<Json>("options");
                           if (!options) return fail(options.error());
                           auto file = store_file(inv.app(), *name);
                           if (!file) return fail(file.error());
                           // One lock for all loads, held from the search to the add. Without it
                           // two pages loading the same file at once could both find nothing and
                           // end up with two stores, each overwriting the other's saves.
                           static std::mutex loading;
                           std::lock_guard lock(loading);
                           ResourceId rid = 0;
                           // A store that is loaded already keeps the options of its first load;
                           // the ones given now have no effect.
                           if (find_loaded(inv.app(), *file, &rid)) return OrderedJson(rid);
                           auto store = std::make_shared<Store>();
                           store->name = *name;
                           store->file = *file;
                           if (*options && (*options)->is_object()) {
                             const Json& o = **options;
                             if (o.contains("defaults") && o["defaults"].is_object())
                               store->defaults = to_ordered(Json(o["defaults"]));
                             // Only a literal false turns automatic saving off. A value that is
                             // not a boolean, such as the number 100, counts as on, and each
                             // change is then saved at once.
                             if (o.contains("autoSave"))
                               store->auto_save = !o["autoSave"].is_boolean() || o["autoSave"].get<bool>();
                           }
                           remove_stale_temps_beside(*file);
                           auto entries = read_file(*name, *file, store->defaults);
                           // A store whose file cannot be read or parsed is not added, so no later
                           // save can replace that file with an empty store.
                           if (!entries) return fail(entries.error());
                           store->entries = std::move(*entries);
                           return OrderedJson(resources_of(inv.app()).add(store));
                         })},
                        {"get_store", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto name = inv.arg<std::string>("path");
                           if (!name) return fail(name.error());
                           auto file = store_file(inv.app(), *name);
                           if (!file) return fail(file.error());
                           ResourceId rid = 0;
                           // Unlike `load`, this neither reads the file nor creates a store: a
                           // name that is not loaded is answered with null.
                           if (!find_loaded(inv.app(), *file, &rid)) return OrderedJson(nullptr);
                           return OrderedJson(rid);
                         })},
                        {"set", on_store(true,
                                         [](const Invocation& inv, Store& s) -> Result<OrderedJson> {
                                           auto key = key_of(inv);
                                           if (!key) return fail(key.error());
                                           auto value = inv.arg<Json>("value");
                                           if (!value) return fail(value.error());
                                           s.entries[*key] = to_ordered(std::move(*value));
                                           return OrderedJson(nullptr);
                                         })},
                        {"get", on_store(false,
                                         [](const Invocation& inv, Store& s) -> Result<OrderedJson> {
                                           auto key = key_of(inv);
                                           if (!key) return fail(key.error());
                                           auto it = s.entries.find(*key);
                                           // The answer is a pair of value and found flag, so a
                                           // key that holds null, [null, true], can be told from a
                                           // missing one, [null, false].
                                           if (it == s.entries.end()) return OrderedJson::array({nullptr, false});
                                           return OrderedJson::array({*it, true});
                                         })},
                        {"has", on_store(false,
                                         [](const Invocation& inv, Store& s) -> Result<OrderedJson> {
                                           auto key = key_of(inv);
                                           if (!key) return fail(key.error());
                                           return OrderedJson(s.entries.contains(*key));
                                         })},
                        {"delete", on_store(true,
                                            [](const Invocation& inv, Store& s) -> Result<OrderedJson> {
                                              auto key = key_of(inv);
                                              if (!key) return fail(key.error());
                                              return OrderedJson(s.entries.erase(*key) > 0);
                                            })},
                        {"clear", on_store(true,
                                           [](const Invocation&, Store& s) -> Result<OrderedJson> {
                                             s.entries = OrderedJson::object();
                                             return OrderedJson(nullptr);
                                           })},
                        {"reset", on_store(true,
                                           [](const Invocation&, Store& s) -> Result<OrderedJson> {
                                             // The defaults are copied, so later changes to the
                                             // entries leave them whole for the next reset.
                                             // `clear` differs in that it leaves the store empty
                                             // even when there are defaults.
                                             s.entries = s.defaults;
                                             return OrderedJson(nullptr);
                                           })},
                        {"keys", on_store(false,
                                          [](const Invocation&, Store& s) -> Result<OrderedJson> {
                                            OrderedJson out = OrderedJson::array();
                                            // `keys`, `values` and `entries` walk the same object
                                            // in the same order, so their results line up as long
                                            // as nothing changes between the calls.
                                            for (const auto& [k, v] : s.entries.items()) out.push_back(k);
                                            return out;
                                          })},
                        {"values", on_store(false,
                                            [](const Invocation&, Store& s) -> Result<OrderedJson> {
                                              OrderedJson out = OrderedJson::array();
                                              for (const auto& [k, v] : s.entries.items()) out.push_back(v);
                                              return out;
                                            })},
                        {"entries", on_store(false,
                                             [](const Invocation&, Store& s) -> Result<OrderedJson> {
                                               OrderedJson out = OrderedJson::array();
                                               for (const auto& [k, v] : s.entries.items())
                                                 out.push_back(OrderedJson::array({k, v}));
                                               return out;
                                             })},
                        {"length", on_store(false,
                                            [](const Invocation&, Store& s) -> Result<OrderedJson> {
                                              return OrderedJson(s.entries.size());
                                            })},
                        {"reload", on_store(false,
                                            [](const Invocation& inv, Store& s) -> Result<OrderedJson> {
                                              // The path is checked again, as in a save. The file
                                              // is read into a separate value first, so a failed
                                              // reload leaves the entries as they were. On
                                              // success, changes that were not saved are lost, and
                                              // a file that is gone brings the defaults back.
                                              auto file = store_file(inv.app(), s.name);
                                              if (!file) return fail(file.error());
                                              auto entries = read_file(s.name, *file, s.defaults);
                                              if (!entries) return fail(entries.error());
                                              s.entries = std::move(*entries);
                                              return OrderedJson(nullptr);
                                            })},
                        {"save", on_store(false,
                                          [](const Invocation& inv, Store& s) -> Result<OrderedJson> {
                                            // Registered as not changing anything, since it writes
                                            // the file itself whatever `auto_save` says; with true
                                            // the file would be written twice.
                                            if (auto saved = write_file(inv.app(), s.name, s.entries); !saved)
                                              return fail(saved.error());
                                            return OrderedJson(nullptr);
                                          })},
                    });
}

}  // namespace tovra::addons::store
