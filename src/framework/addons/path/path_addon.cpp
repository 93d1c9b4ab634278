// The `path` module: base directories and plain path arithmetic on this system's paths.
#include <filesystem>

#include <fmt/format.h>

#include "framework/addons/addon.h"
#include "framework/addons/path/base_dirs.h"

namespace tovra::addons {
namespace {

namespace fs = std::filesystem;

// Fails with the argument's own error when "path" is missing or not a string; the handlers pass
// that on to the page.
Result<fs::path> path_arg(const Invocation& inv) {
  auto p = inv.arg<std::string>("path");
  if (!p) return fail(p.error());
  return fs::path(*p);
}

Result<std::vector<std::string>> paths_arg(const Invocation& inv) { return inv.arg<std::vector<std::string>>("paths"); }

std::string text(const fs::path& p) { return p.string(); }

}  // namespace

// The handlers work on the text of paths: they follow no links and do not check that a file
// exists. The identifier is copied into the one handler that needs it, so it outlives this call.
void register_path(App& app, std::string identifier) {
  register_commands(app, "path",
                    {
                        {"resolve_directory", answering([identifier](const Invocation& inv) -> Result<OrderedJson> {
                           auto directory = inv.arg<std::string>("directory");
                           if (!directory) return fail(directory.error());
                           // Two layers: the result says whether the argument could be read, the
                           // optional inside it whether it was given. Hence the double dereference
                           // below.
                           auto tail = inv.opt_arg<std::string>("path");
                           if (!tail) return fail(tail.error());
                           auto base = base_directory(inv.app(), *directory, identifier);
                           if (!base) return fail(base.error());
                           // An empty tail is skipped because joining one would add a trailing
                           // slash. The joined path is not normalised.
                           if (*tail && !(*tail)->empty()) return OrderedJson(text(*base / **tail));
                           return OrderedJson(text(*base));
                         })},
                        {"resolve", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto paths = paths_arg(inv);
                           if (!paths) return fail(paths.error());
                           // With the error code, a failure to read the working directory gives an
                           // empty path instead of an exception, and the result is then built from
                           // the arguments alone.
                           std::error_code ec;
                           fs::path out = fs::current_path(ec);
                           // Joins from left to right, and an absolute part discards all before
                           // it. From /home/u, the parts "a" and "../b" give /home/u/a/../b, which
                           // normalises to /home/u/b.
                           for (const auto& p : *paths) out /= p;
                           return OrderedJson(text(out.lexically_normal()));
                         })},
                        {"normalize", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto p = path_arg(inv);
                           if (!p) return fail(p.error());
                           // Normalising an empty path leaves it empty, so the current directory
                           // is named explicitly.
                           if (p->empty()) return OrderedJson(".");
                           return OrderedJson(text(p->lexically_normal()));
                         })},
                        {"join", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto paths = paths_arg(inv);
                           if (!paths) return fail(paths.error());
                           // Starts from an empty path, not the working directory, so relative
                           // parts give a relative answer: "a", "..", "b" become "b". An empty
                           // list gives an empty string.
                           fs::path out;
                           for (const auto& p : *paths) out /= p;
                           return OrderedJson(text(out.lexically_normal()));
                         })},
                        {"dirname", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto p = path_arg(inv);
                           if (!p) return fail(p.error());
                           auto trimmed = p->lexically_normal();
                           // A trailing slash leaves the path without a file name. "/a/b/" is
                           // first cut to "/a/b", so that its parent is "/a" and not "/a/b".
                           if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
                           // A single name such as "a" has no parent part, and the root is its own
                           // parent; both are errors.
                           if (!trimmed.has_parent_path() || trimmed.parent_path() == trimmed)
                             return fail("Couldn't get the parent directory");
                           return OrderedJson(text(trimmed.parent_path()));
                         })},
                        {"extname", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto p = path_arg(inv);
                           if (!p) return fail(p.error());
                           auto ext = p->extension().string();
                           // The extension includes its dot, so a size below 2 means none ("name",
                           // ".bashrc") or a bare dot ("name."). "a.tar.gz" answers "gz".
                           if (ext.size() < 2) return fail("Couldn't get the extension of the file");
                           return OrderedJson(ext.substr(1));
                         })},
                        {"basename", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto p = path_arg(inv);
                           if (!p) return fail(p.error());
                           auto ext = inv.opt_arg<std::string>("ext");
                           if (!ext) return fail(ext.error());
                           auto name = p->lexically_normal();
                           // As in dirname, "/a/b/" must lose its trailing slash first, or the
                           // file name would be empty.
                           if (!name.has_filename()) name = name.parent_path();
                           std::string base = name.filename().string();
                           // The root has no file name even after the cut, and ".." names no entry
                           // of its own.
                           if (base.empty() || base == "..") return fail("Couldn't get the basename");
                           // The suffix is compared as plain text, dot included: "b.txt" with
                           // ".txt" gives "b", with "txt" it gives "b.". A name equal to the
                           // suffix is kept whole, so the answer never becomes empty.
                           if (*ext && !(*ext)->empty() && base.ends_with(**ext) && base.size() > (*ext)->size())
                             base.resize(base.size() - (*ext)->size());
                           return OrderedJson(base);
                         })},
                        {"is_absolute", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto p = path_arg(inv);
                           if (!p) return fail(p.error());
                           return OrderedJson(p->is_absolute());
                         })},
                    });
}

}  // namespace tovra::addons
