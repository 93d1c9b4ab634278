/*
 * Decides which paths may be used, by comparing them with patterns one path component at a time.
 * Scope values are first turned into absolute patterns with their links resolved. A requested path
 * is then resolved and matched, and when it is opened, the path of the opened file is matched
 * again. Both checks must be given the same allow and deny lists. The set of picked paths is the
 * only shared state; it has its own mutex and is asked only after the deny patterns.
 */
#include "framework/addons/fs/fs_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "framework/addons/addon.h"
#include "framework/addons/path/base_dirs.h"

namespace tovra::addons {
namespace {

namespace fs = std::filesystem;

// Compares pattern and path part by part, and both must end together. Only a part that is exactly
// "*" or "**" is a wildcard, other text is compared literally.
bool match_from(std::vector<std::string>::const_iterator p, std::vector<std::string>::const_iterator pend,
                std::vector<std::string>::const_iterator s, std::vector<std::string>::const_iterator send) {
  if (p == pend) return s == send;
  if (*p == "**") {
    for (auto rest = s;; ++rest) {
      if (match_from(p + 1, pend, rest, send)) return true;
      if (rest == send) return false;
    }
  }
  if (s == send) return false;
  if (*p != "*" && *p != *s) return false;
  return match_from(p + 1, pend, s + 1, send);
}

// The root is a part of its own: /a/b gives "/", "a", "b", so a relative pattern cannot match an
// absolute path. Empty parts, such as the one after a trailing slash, are dropped.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.string());
  while (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

constexpr int kMaxLinks = 40;  // as the kernel's own limit

// Relative paths are taken from the working folder, as the system would.
fs::path resolved(const fs::path& path) {
  auto out = resolve_links(path.is_absolute() ? path : fs::current_path() / path);
  return out ? *out : path.lexically_normal();
}

// open() that follows no symbolic link anywhere on the path (openat2 where the kernel has it),
// or none in the last part at least.
int open_no_links(const fs::path& path, int flags, mode_t mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 refuses a non-zero mode when no file may be created, so it is cleared without O_CREAT.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only a kernel without the call (ENOSYS) or a refusal such as a sandbox gives (EPERM) leads to
  // the plain open below. Other failures, ELOOP for a link among them, are final and leave errno
  // for the caller.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
#endif
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool matches_any(const std::vector<fs::path>& patterns, const fs::path& path) {
  for (const auto& p : patterns)
    if (glob_path_matches(p, path)) return true;
  return false;
}

}  // namespace

// Walks the path with a queue of parts still to do, while `done` holds the link-free path so far.
// For /a/link/x with link leading to ../b, the queue becomes "..", "b", "x" with `done` at /a, and
// the answer is /b/x.
std::optional<fs::path> resolve_links(const fs::path& path) {
  std::deque<fs::path> todo;
  for (const auto& part : path.lexically_normal().relative_path()) todo.push_back(part);
  fs::path done = path.root_path().empty() ? fs::path("/") : path.root_path();
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    // `done` has no links left in it, so its parent is the true one. Whether that parent exists is
    // looked up afresh, as the walk may have come back out of a missing part.
    if (part == "..") {
      done = done.parent_path();
      struct stat st {};
      missing = ::lstat(done.c_str(), &st) != 0;
      continue;
    }
    fs::path next = done / part;
    struct stat st {};
    // Below a missing part nothing can be a link, so the remaining names are appended without a
    // lookup.
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      done = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    // 40 links are followed and the 41st gives up, which also ends a circle.
    if (++links > kMaxLinks) return std::nullopt;
    // Some links, such as those under /proc, report a size of 0, so a full-size buffer is used for
    // them. readlink adds no end mark, hence the resize to the count it answers.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    fs::path to(target);
    fs::path relative = to.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    // Pushed in reverse so that the target's first part ends up at the front, ahead of what was
    // still waiting.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
    // An absolute target starts again from the root. A relative one goes on from `done`, the
    // folder that holds the link.
    if (to.is_absolute()) done = "/";
  }
  return done;
}

void PickedPaths::add(const fs::path& path) {
  std::lock_guard lock(mutex_);
  // Stored with its links resolved because `contains` compares exactly and is asked about resolved
  // paths. Picking a folder does not admit what is inside it.
  paths_.insert(resolved(path.lexically_normal()));
}

bool PickedPaths::contains(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

PickedPaths& picked_paths(App& app) {
  if (auto p = app.states().get<PickedPaths>()) return *p;
  app.states().try_manage(std::make_shared<PickedPaths>());
  // Asked for again after the insertion, so the caller gets the set that is really stored.
  return *app.states().get<PickedPaths>();
}

bool glob_path_matches(const fs::path& pattern, const fs::path& path) {
  auto p = components(pattern.lexically_normal());
  auto s = components(path.lexically_normal());
  // "dir/" and "dir" name the same folder.
  if (!p.empty() && p.back().empty()) p.pop_back();
  if (!s.empty() && s.back().empty()) s.pop_back();
  return match_from(p.begin(), p.end(), s.begin(), s.end());
}

Result<std::vector<fs::path>> scope_patterns(const App& app, const std::vector<Json>& values,
                                             const std::string& identifier) {
  std::vector<fs::path> out;
  for (const auto& v : values) {
    std::string text;
    if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_object() && v.contains("path") && v["path"].is_string())
      text = v["path"].get<std::string>();
    else
      return fail(fmt::format("invalid path scope value {}", v.dump()));
    auto expanded = expand_variable(app, text, identifier);
    if (!expanded) continue;  // a directory this system does not have allows nothing
    fs::path pattern(*expanded);
    // The pattern's fixed part is compared with resolved paths, so resolve it the same way.
    fs::path fixed, rest;
    bool wild = false;
    for (const auto& part : pattern) {
      // The part before the first "*" can exist on disk and be resolved; from the first "*" on,
      // parts are kept as they are.
      if (!wild && part.string().find('*') == std::string::npos)
        fixed /= part;
      else {
        wild = true;
        rest /= part;
      }
    }
    out.push_back(resolved(fixed) / rest);
    if (resolved(fixed) != fixed.lexically_normal()) out.push_back(fixed.lexically_normal() / rest);
  }
  return out;
}

Result<fs::path> checked_path(App& app, const fs::path& path, const std::vector<fs::path>& allow,
                              const std::vector<fs::path>& deny) {
  auto forbidden = [&] { return fail(fmt::format("forbidden path: {}", path.string())); };
  if (!path.is_absolute()) return forbidden();
  fs::path normal = path.lexically_normal();
  auto real = resolve_links(normal);
  if (!real) return forbidden();
  // Either form matching a deny pattern is enough to refuse, and this comes before the picked
  // paths, so a pick does not override a deny.
  if (matches_any(deny, normal) || matches_any(deny, *real)) return forbidden();
  // Both the path as written and the path its links lead to must be in scope.
  if (matches_any(allow, *real) && (matches_any(allow, normal) || normal == *real)) return *real;
  if (picked_paths(app).contains(*real)) return *real;
  return forbidden();
}

// Expects `real` as checked_path answered it. On success the descriptor belongs to the caller, and
// on a refusal it is closed here.
Result<int> open_in_scope(App& app, const fs::path& real, int flags, unsigned mode, const std::vector<fs::path>& allow,
                          const std::vector<fs::path>& deny, const fs::path& shown) {
  int fd = open_no_links(real, flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    // A link where the check saw none: something changed the path in between.
    if (errno == ELOOP) return fail(fmt::format("forbidden path: {}", shown.string()));
    return fail(std::strerror(errno));
  }
  char buffer[4096];
  // The link under /proc/self/fd names the file the descriptor really refers to, whatever has
  // happened to the path since.
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buffer, sizeof buffer - 1);
  bool inside = false;
  if (n > 0) {
    fs::path opened(std::string(buffer, static_cast<size_t>(n)));
    inside = !matches_any(deny, opened) && (matches_any(allow, opened) || picked_paths(app).contains(opened));
  } else {
    inside = errno == ENOENT;  // no /proc mounted: the link-free open above is all there is
  }
  if (!inside) {
    ::close(fd);
    return fail(fmt::format("forbidden path: {}", shown.string()));
  }
  return fd;
}

}  // namespace tovra::addons
