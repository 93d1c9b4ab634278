#include "framework/addons/fs/fs_scope.h"

#include <fmt/format.h>

#include "framework/addons/addon.h"
#include "framework/addons/path/base_dirs.h"

namespace tovra::addons {
namespace {

namespace fs = std::filesystem;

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

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.string());
  while (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

// Symbolic links resolved as far as the path exists; the rest normalised.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool matches_any(const std::vector<fs::path>& patterns, const fs::path& path) {
  for (const auto& p : patterns)
    if (glob_path_matches(p, path)) return true;
  return false;
}

}  // namespace

void PickedPaths::add(const fs::path& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(resolved(path.lexically_normal()));
}

bool PickedPaths::contains(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

PickedPaths& picked_paths(App& app) {
  if (auto p = app.states().get<PickedPaths>()) return *p;
  app.states().try_manage(std::make_shared<PickedPaths>());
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

Result<std::vector<fs::path>> scope_patterns(const App& app, const std::vector<Json>& values, const std::string& identifier) {
  std::vector<fs::path> out;
  for (const auto& v : values) {
    std::string text;
    if (v.is_string()) text = v.get<std::string>();
    else if (v.is_object() && v.contains("path") && v["path"].is_string()) text = v["path"].get<std::string>();
    else return fail(fmt::format("invalid path scope value {}", v.dump()));
    auto expanded = expand_variable(app, text, identifier);
    if (!expanded) continue;  // a directory this system does not have allows nothing
    fs::path pattern(*expanded);
    // The pattern's fixed part is compared with resolved paths, so resolve it the same way.
    fs::path fixed, rest;
    bool wild = false;
    for (const auto& part : pattern) {
      if (!wild && part.string().find('*') == std::string::npos) fixed /= part;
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
  fs::path real = resolved(normal);
  if (matches_any(deny, normal) || matches_any(deny, real)) return forbidden();
  // Both the path as written and the path its links lead to must be in scope.
  if (matches_any(allow, real) && (matches_any(allow, normal) || normal == real)) return normal;
  if (picked_paths(app).contains(real)) return normal;
  return forbidden();
}

}  // namespace tovra::addons
