#include "framework/command.h"

#include <exception>

#include <fmt/format.h>

#include "framework/app.h"

namespace tovra {

void dispatch(const Command& command, Invocation inv) {
  // No command runs on the caller's thread, which is the window's: a synchronous one keeps its
  // meaning (answered once it has run, one at a time, in arrival order) on a lane of its own.
  auto task = [run = command.run, inv]() {
    try {
      run(inv);
    } catch (const std::exception& e) {
      inv.reject(fmt::format("command {} failed: {}", inv.command(), e.what()));
    } catch (...) {
      inv.reject(fmt::format("command {} failed", inv.command()));
    }
  };
  if (auto started = inv.app().runtime().post(command.lane, std::move(task)); !started)
    inv.reject(fmt::format("command {} could not be started: {}", inv.command(), started.error()));
}

}  // namespace tovra
