// The `fs` add-on: the granted file commands, each path checked against the scope first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "framework/addons/addon.h"
#include "framework/addons/fs/fs_scope.h"
#include "framework/addons/path/base_dirs.h"

namespace tovra::addons {
namespace {

namespace fs = std::filesystem;

// What the path commands share: register_fs builds one and with_path copies the shared pointer
// into its handlers, so it lives as long as they do. The grants are const and the identifier is
// only read after that, so workers use both without a lock.
struct FsContext {
  std::shared_ptr<const acl::GrantSet> grants;
  std::string identifier;
};

// A missing, unreadable or non-object `options` all become an empty object, so callers can search
// the answer without a check and simply get their defaults.
Json options_of(const Invocation& inv) {
  auto o = inv.opt_arg<Json>("options");
  return o && *o && (*o)->is_object() ? **o : Json::object();
}

// Only a real JSON boolean counts. A text "true" or the number 1 is treated as if the key were
// absent and gives the fallback.
bool flag(const Json& options, const char* name, bool fallback = false) {
  auto it = options.find(name);
  return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A path argument joined to its base directory and checked against the scope: `real` has its
// links resolved and is what the command works on; `shown` is the path as the page gave it.
struct ScopedPath {
  fs::path shown;
  // Commands touch the disk through this one, so that what was checked is also what is used.
  fs::path real;
  // Both lists are kept after the check because open_in_scope matches the opened file against them
  // a second time.
  std::vector<fs::path> allow;
  std::vector<fs::path> deny;
};

// Turns the `path` argument into a checked path: join to the base directory, work out this call's
// scope, expand its patterns, then let checked_path decide. The first step that fails ends it with
// its own error, so a ScopedPath exists only for a path that passed.
Result<ScopedPath> scoped_path(const FsContext& ctx, const Invocation& inv) {
  auto raw = inv.arg<std::string>("path");
  if (!raw) return fail(raw.error());
  fs::path path(*raw);
  Json options = options_of(inv);
  // With a base of /data, "a/b" becomes /data/a/b, while an absolute path replaces the base, as
  // the `/` operator of std::filesystem does. The check below therefore has to run on the joined
  // path. Without a base a relative path stays relative, and checked_path refuses it.
  if (options.contains("baseDir") && options["baseDir"].is_string()) {
    auto base = base_directory(inv.app(), options["baseDir"].get<std::string>(), ctx.identifier);
    if (!base) return fail(base.error());
    path = *base / path;
  }
  auto scope = acl::call_scope(*ctx.grants, inv, "fs");
  if (!scope) return fail(scope.error());
  auto allow = scope_patterns(inv.app(), scope->allow, ctx.identifier);
  if (!allow) return fail(allow.error());
  auto deny = scope_patterns(inv.app(), scope->deny, ctx.identifier);
  if (!deny) return fail(deny.error());
  auto real = checked_path(inv.app(), path, *allow, *deny);
  if (!real) return fail(real.error());
  // `path` is the joined form here, so error messages name the whole path, but with its links
  // unresolved.
  return ScopedPath{path, std::move(*real), std::move(*allow), std::move(*deny)};
}

// The `mode` of the options: permission bits for a file that is created (0644 when none).
Result<unsigned> mode_of(const Invocation& inv, const Json& options) {
  auto it = options.find("mode");
  // JSON has no octal, so a page that wants 0644 sends 420. A null counts as no mode at all.
  if (it == options.end() || it->is_null()) return 0644u;
  // The type is tested before the value is read, and the range before the cast to unsigned, where
  // -1 would turn into a huge number. Both 0 and 4095 are accepted.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 07777)
    return fail(fmt::format(
        "invalid args `options` for command `{}`: mode must be a whole number from 0 to 4095 (0o7777)", inv.command()));
  return static_cast<unsigned>(it->get<std::int64_t>());
}

// Opens through open_in_scope and words the error for the page. The caller owns the descriptor and
// must close it or hand it on.
Result<int> open_scoped(const Invocation& inv, const ScopedPath& p, int flags, unsigned mode) {
  auto fd = open_in_scope(inv.app(), p.real, flags, mode, p.allow, p.deny, p.shown);
  if (!fd) {
    // A refusal passes through unchanged, and other errors get the path put in front. This goes by
    // the start of the text, so the wording "forbidden path: " here and in fs_scope.cpp must stay
    // the same.
    if (fd.error().starts_with("forbidden path: ")) return fail(fd.error());
    return fail(fmt::format("failed to open file at path: {} with error: {}", p.shown.string(), fd.error()));
  }
  return *fd;
}

// The string is only a container for bytes here: its length is kept, so zero bytes inside the data
// survive.
Result<std::string> bytes_arg(const Invocation& inv) {
  auto data = inv.arg<std::vector<std::uint8_t>>("data");
  if (!data) return fail(data.error());
  return std::string(data->begin(), data->end());
}

std::string errno_text() { return std::strerror(errno); }

// Reads until the system reports the end instead of asking for the size first, so a file that
// grows or reports no size is still read to its end. The whole content is held in memory, and a
// failure part way gives an error rather than the part already read.
Result<std::string> read_whole(const Invocation& inv, const ScopedPath& p) {
  auto fd = open_scoped(inv, p, O_RDONLY, 0);
  if (!fd) return fail(fd.error());
  std::string out;
  // 65536 bytes a turn: with full reads, a file of 150000 bytes arrives as 65536, 65536 and 18928,
  // and a fourth read answers 0 and ends the loop.
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(*fd, buffer, sizeof buffer);
    // A signal interrupted the call before any data came, so the same read is tried again. This
    // test must come before the general failure below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(*fd);
      return fail(fmt::format("failed to read file at path: {}", p.shown.string()));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

// Repeats the write until all bytes are out, since the system may take fewer than offered. Empty
// data succeeds without a call. After a failure the bytes already written stay in the file, and
// the descriptor remains the caller's to close.
Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as a failure too, as the loop would otherwise never move on.
    if (n <= 0)
      return fail(fmt::format("failed to write file at path: {} with error: {}", path.string(), errno_text()));
    // If 4 of 10 bytes were taken, the next turn offers 6 bytes from offset 4.
    done += size_t(n);
  }
  return {};
}

// Turns the options into open() flags, with defaults that depend on the command. With no options,
// write_file gets write-only, create and truncate, while `open` gets read-only. With just
// `append`, write_file gets write-only, append and create, and `open` gets read-write and append,
// because its `read` stays on by default.
int open_flags(const Json& o, bool for_write_file) {
  // `append` has to be read before `truncate`, whose default depends on it: appending must not
  // empty the file first.
  bool read = flag(o, "read", !for_write_file), write = flag(o, "write", for_write_file), append = flag(o, "append");
  bool create = flag(o, "create", for_write_file), create_new = flag(o, "createNew"),
       truncate = flag(o, "truncate", for_write_file && !append);
  int flags = O_CLOEXEC;
  // Appending implies writing, and this must be settled before the access mode is chosen on the
  // next line.
  if (append) write = true;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  // Truncating is left out when the file is not opened for writing, since POSIX leaves O_TRUNC
  // with O_RDONLY undefined.
  if (truncate && write) flags |= O_TRUNC;
  // `createNew` wins over `create`: O_EXCL makes the open fail when the name already exists, so an
  // existing file is never reused.
  if (create_new)
    flags |= O_CREAT | O_EXCL;
  else if (create)
    flags |= O_CREAT;
  return flags;
}

// A descriptor kept open between commands and owned by this object. `fd` is -1 before it is set
// and after closing, and the mutex guards it so that a close cannot come in the middle of a write.
struct OpenFile : Resource {
  int fd = -1;
  fs::path path;
  std::mutex mutex;
  ~OpenFile() override { close(); }
  void close() override {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    // Makes a second close harmless, such as the destructor's after an explicit one. Without it
    // the same number might by then belong to another open file and be closed by mistake.
    fd = -1;
  }
};

// Owns the stream, which is closed only when the last shared pointer to the reader goes. A command
// still reading a line holds such a pointer, so the stream cannot vanish under it.
struct LineReader : Resource {
  std::FILE* file = nullptr;
  std::mutex mutex;
  ~LineReader() override {
    if (file) std::fclose(file);
  }
};

// Wraps a command body so that it runs only after scoped_path has accepted the path, and a refusal
// is answered without calling the body. A new command that takes a path should be registered
// through this, or it would skip the scope check.
template <class F>
AddonCommand with_path(std::shared_ptr<FsContext> ctx, F body) {
  return answering_async([ctx, body](const Invocation& inv) -> Result<OrderedJson> {
    auto path = scoped_path(*ctx, inv);
    if (!path) return fail(path.error());
    return body(inv, *path);
  });
}

}  // namespace

// Registers the commands under "fs". The ones that take a path go through with_path, while those
// that take a resource id rely on the check made when that resource was opened.
void register_fs(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier) {
  resources_of(app);
  // picked_paths creates its set on the first call, so calling it here has the set in place before
  // any command runs.
  picked_paths(app);
  auto ctx = std::make_shared<FsContext>(FsContext{std::move(grants), std::move(identifier)});
  register_commands(
      app, "fs",
      {
          {"exists", with_path(ctx,
                               [](const Invocation&, const ScopedPath& p) -> Result<OrderedJson> {
                                 std::error_code ec;
                                 // A failed lookup sets `ec` and answers false rather than
                                 // throwing. A link that leads nowhere also counts as not
                                 // existing, because `real` is already its target.
                                 return OrderedJson(fs::exists(p.real, ec));
                               })},
          {"mkdir", with_path(ctx,
                              [](const Invocation& inv, const ScopedPath& p) -> Result<OrderedJson> {
                                std::error_code ec;
                                // With `recursive`, missing parents are made and an existing
                                // directory is a success. Without it, create_directory answers
                                // false and no error for an existing directory, which is turned
                                // into "file exists" here.
                                if (flag(options_of(inv), "recursive"))
                                  fs::create_directories(p.real, ec);
                                else if (!fs::create_directory(p.real, ec) && !ec)
                                  ec = std::make_error_code(std::errc::file_exists);
                                if (ec)
                                  return fail(fmt::format("failed to create directory at path: {} with error: {}",
                                                          p.shown.string(), ec.message()));
                                return OrderedJson(nullptr);
                              })},
          {"read_dir", with_path(ctx,
                                 [](const Invocation&, const ScopedPath& p) -> Result<OrderedJson> {
                                   std::error_code ec;
                                   OrderedJson out = OrderedJson::array();
                                   // The error is tested before the iterator is used, on the first
                                   // entry and after each step. A failure part way discards the
                                   // entries gathered so far and answers the error below.
                                   for (fs::directory_iterator it(p.real, ec), end; !ec && it != end;
                                        it.increment(ec)) {
                                     // Separate from `ec`, so an entry whose type cannot be read
                                     // just gets false and does not end the listing. The first two
                                     // tests follow links and the third does not: a link to a
                                     // folder has both isDirectory and isSymlink true.
                                     std::error_code e2;
                                     out.push_back(OrderedJson{{"name", it->path().filename().string()},
                                                               {"isDirectory", it->is_directory(e2)},
                                                               {"isFile", it->is_regular_file(e2)},
                                                               {"isSymlink", it->is_symlink(e2)}});
                                   }
                                   if (ec)
                                     return fail(fmt::format("failed to read directory at path: {} with error: {}",
                                                             p.shown.string(), ec.message()));
                                   return out;
                                 })},
          {"read_file", with_path(ctx,
                                  [](const Invocation& inv, const ScopedPath& p) -> Result<OrderedJson> {
                                    auto bytes = read_whole(inv, p);
                                    if (!bytes) return fail(bytes.error());
                                    OrderedJson out = OrderedJson::array();
                                    // The bytes go out as an array of numbers, "hi" as [104,105].
                                    // Taking them as unsigned keeps 0xFF at 255, where a signed
                                    // char would give -1.
                                    for (unsigned char c : *bytes) out.push_back(c);
                                    return out;
                                  })},
          {"read_text_file", with_path(ctx,
                                       [](const Invocation& inv, const ScopedPath& p) -> Result<OrderedJson> {
                                         auto bytes = read_whole(inv, p);
                                         if (!bytes) return fail(bytes.error());
                                         return OrderedJson(std::move(*bytes));
                                       })},
          {"read_text_file_lines", with_path(ctx,
                                             [](const Invocation& inv, const ScopedPath& p) -> Result<OrderedJson> {
                                               auto fd = open_scoped(inv, p, O_RDONLY, 0);
                                               if (!fd) return fail(fd.error());
                                               auto reader = std::make_shared<LineReader>();
                                               // On success the stream takes over the descriptor,
                                               // and fclose in the destructor will close both. Only
                                               // when fdopen fails is the descriptor still ours to
                                               // close.
                                               reader->file = ::fdopen(*fd, "rb");
                                               if (!reader->file) {
                                                 ::close(*fd);
                                                 return fail(
                                                     fmt::format("failed to open file at path: {} with error: {}",
                                                                 p.shown.string(), errno_text()));
                                               }
                                               // The page gets an id and passes it to
                                               // read_text_file_lines_next for one line at a time.
                                               return OrderedJson(resources_of(inv.app()).add(reader));
                                             })},
          {"read_text_file_lines_next", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             auto reader = resources_of(inv.app()).get<LineReader>(*rid);
             if (!reader) return fail(invalid_resource(*rid));
             // Calls with the same id take turns, so each gets a whole line and the order follows
             // the stream.
             std::lock_guard lock(reader->mutex);
             char* raw = nullptr;
             size_t capacity = 0;
             ssize_t n = ::getline(&raw, &capacity, reader->file);
             // getline allocates the buffer and may do so even when it fails, so it is owned from
             // here on and freed on each way out.
             std::unique_ptr<char, void (*)(void*)> owned(raw, std::free);
             // The end of the file and a read error are answered alike: the reader leaves the
             // table and the page gets null. An empty line is an empty text instead, so the two
             // can be told apart.
             if (n < 0) {
               // The local `reader` still holds the object here. It was declared before the lock,
               // so the lock is released first and the mutex is not destroyed while held.
               resources_of(inv.app()).take(*rid);
               return OrderedJson(nullptr);
             }
             std::string line(raw, static_cast<size_t>(n));
             // The order matters: "a\r\n" loses its "\n" first, and only then is "\r" the last
             // character. A last line without a line end is answered as it is.
             if (line.ends_with('\n')) line.pop_back();
             if (line.ends_with('\r')) line.pop_back();
             return OrderedJson(std::move(line));
           })},
          // A link is removed itself, not what it leads to.
          {"remove", with_path(ctx,
                               [](const Invocation& inv, const ScopedPath& p) -> Result<OrderedJson> {
                                 std::error_code ec;
                                 fs::path target = p.real.parent_path() / p.shown.lexically_normal().filename();
                                 if (p.shown.lexically_normal().filename().empty()) target = p.real;
                                 // With `recursive` a target that is not there counts as success,
                                 // as remove_all does not report it. Without it, remove answers
                                 // false and no error in that case, which is turned into "no such
                                 // file".
                                 if (flag(options_of(inv), "recursive"))
                                   fs::remove_all(target, ec);
                                 else if (!fs::remove(target, ec) && !ec)
                                   ec = std::make_error_code(std::errc::no_such_file_or_directory);
                                 if (ec)
                                   return fail(fmt::format("failed to remove path: {} with error: {}", p.shown.string(),
                                                           ec.message()));
                                 return OrderedJson(nullptr);
                               })},
          {"write_file", with_path(ctx,
                                   [](const Invocation& inv, const ScopedPath& p) -> Result<OrderedJson> {
                                     // Data and mode are checked before the file is opened,
                                     // because opening may already create or empty it. A bad
                                     // argument thus leaves the file as it was.
                                     auto bytes = bytes_arg(inv);
                                     if (!bytes) return fail(bytes.error());
                                     Json o = options_of(inv);
                                     auto mode = mode_of(inv, o);
                                     if (!mode) return fail(mode.error());
                                     auto fd = open_scoped(inv, p, open_flags(o, true), *mode);
                                     if (!fd) return fail(fd.error());
                                     // The result is kept until the descriptor is closed, so that
                                     // a failed write does not leave it open.
                                     auto written = write_all(*fd, *bytes, p.shown);
                                     ::close(*fd);
                                     if (!written) return fail(written.error());
                                     return OrderedJson(nullptr);
                                   })},
          {"open", with_path(ctx,
                             [](const Invocation& inv, const ScopedPath& p) -> Result<OrderedJson> {
                               Json o = options_of(inv);
                               auto mode = mode_of(inv, o);
                               if (!mode) return fail(mode.error());
                               auto fd = open_scoped(inv, p, open_flags(o, false), *mode);
                               if (!fd) return fail(fd.error());
                               auto file = std::make_shared<OpenFile>();
                               file->path = p.shown;
                               // From here the OpenFile owns the descriptor and closes it when it
                               // is destroyed, so no later step needs to.
                               file->fd = *fd;
                               return OrderedJson(resources_of(inv.app()).add(file));
                             })},
          {"write", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             auto file = resources_of(inv.app()).get<OpenFile>(*rid);
             if (!file) return fail(invalid_resource(*rid));
             auto bytes = bytes_arg(inv);
             if (!bytes) return fail(bytes.error());
             // Held for the whole write, so two writes to the same id do not mix their bytes and a
             // close waits for the write to end.
             std::lock_guard lock(file->mutex);
             // The file may have been closed between the lookup and the lock, and `fd` is then -1.
             // It is answered like an unknown id.
             if (file->fd < 0) return fail(invalid_resource(*rid));
             if (auto w = write_all(file->fd, *bytes, file->path); !w) return fail(w.error());
             // write_all writes everything or fails, so the count is the full size of the data.
             return OrderedJson(bytes->size());
           })},
      });
}

}  // namespace tovra::addons
