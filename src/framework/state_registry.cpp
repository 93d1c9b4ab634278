/*
 * Keeps type-erased states in one mutex-guarded map and aborts on a fatal duplicate.
 */
#include "framework/state_registry.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tovra {

bool StateRegistry::try_manage(std::type_index type, std::any state) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched, so the first registration wins.
  return states_.emplace(type, std::move(state)).second;
}

void StateRegistry::already_managed(std::string_view type_name) {
  fmt::print(stderr, "state for type '{}' is already being managed\n", type_name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tovra
