/*
 * Lets pages end or restart the program. Both commands answer the page first and then ask the
 * application to exit; a restart calls the given relauncher before that. relaunch_self starts a
 * second process from the running executable with the same arguments and environment, and does not
 * wait for it.
 */
#include "framework/addons/process/process_addon.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace tovra::addons::process {

Result<void> relaunch_self() {
  // The kernel separates the arguments with null bytes, so the file is read whole and split at
  // them; empty arguments are kept.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    auto end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return fail("could not read this program's arguments");
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn
  // returns. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(fmt::format("could not restart the program: {}", std::strerror(rc)));
  return {};
}

void register_process(App& app, Relauncher relaunch) {
  register_commands(app, "process",
                    {
                        {"exit",
                         [](Invocation inv) {
                           auto code = inv.opt_arg<std::int32_t>("code");
                           if (!code) return inv.reject(code.error());
                           inv.resolve(nullptr);
                           // A missing code means 0.
                           inv.app().request_exit(code->value_or(0));
                         }},
                        {"restart",
                         [relaunch](Invocation inv) {
                           // If the new process cannot be started, the page gets the error and
                           // this one keeps running.
                           if (auto started = relaunch(); !started) return inv.reject(started.error());
                           inv.resolve(nullptr);
                           inv.app().request_exit(0);
                         }},
                    });
}

}  // namespace tovra::addons::process
