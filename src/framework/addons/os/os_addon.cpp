// The `os` add-on: facts about the running system.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "framework/addons/addon.h"

namespace tovra::addons {
namespace {

// "en_US.UTF-8" becomes "en-US"; "C" and "POSIX" name no language.
OrderedJson locale() {
  // The first variable that is set and not empty decides; later ones are not consulted, even when
  // it names no language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string text(v);
    // Cuts off the encoding and the modifier: "de_DE@euro" leaves "de_DE". It runs before the test
    // for "C", so "C.UTF-8" also answers null. Without either mark the whole text stays.
    text = text.substr(0, text.find_first_of(".@"));
    if (text == "C" || text == "POSIX") return nullptr;
    for (auto& c : text)
      if (c == '_') c = '-';
    return text;
  }
  return nullptr;
}

// The distribution's version (VERSION_ID of os-release), else the kernel's release.
std::string version() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of "VERSION_ID=". A line VERSION_ID="22.04" first gives the value with
      // its quotes, then 22.04. An empty value is passed over and the search goes on.
      std::string v = line.substr(11);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  // Reached when neither file gives a version.
  utsname u{};
  return ::uname(&u) == 0 ? u.release : "unknown";
}

// Folds two other spellings of the same machines into one name each; other names pass through as
// the kernel gives them.
std::string arch() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "amd64") return "x86_64";
  if (m == "arm64") return "aarch64";
  return m;
}

}  // namespace

void register_os(App& app) {
  // The value is computed once, at registration, and copied into the handler. This suits facts
  // that stay the same while the program runs; locale and version are looked up on each call
  // instead.
  auto fixed = [](OrderedJson value) {
    return answering([value](const Invocation&) -> Result<OrderedJson> { return value; });
  };
  register_commands(app, "os",
                    {
                        {"arch", fixed(arch())},
                        {"exe_extension", fixed("")},
                        {"family", fixed("unix")},
                        {"os_type", fixed("linux")},
                        {"platform", fixed("linux")},
                        {"locale", answering([](const Invocation&) -> Result<OrderedJson> { return locale(); })},
                        {"version", answering([](const Invocation&) -> Result<OrderedJson> { return version(); })},
                        {"hostname", answering([](const Invocation&) -> Result<OrderedJson> {
                           // The zeroed buffer and the length of one less than its size leave a
                           // final null byte, even if the name is cut short.
                           char name[256] = {};
                           if (::gethostname(name, sizeof name - 1) != 0) return fail("unknown host name");
                           return OrderedJson(std::string(name));
                         })},
                    });
}

}  // namespace tovra::addons
