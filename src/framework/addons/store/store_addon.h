#pragma once
// The `store` add-on: key-value stores kept as JSON files in the data directory (the interface
// keeps "tovra-cache.json", its sign-in data among it). A file is replaced whole through a
// DurableFile readable only by the user (mode 0600), so a crash leaves the old or the new
// contents, never half of them. Store names lead through no symbolic link. Values are never
// logged.
#include "framework/addons/addon.h"

namespace tovra::addons::store {

void register_store(App& app);

}  // namespace tovra::addons::store
