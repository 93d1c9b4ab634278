#pragma once
// The ten commands of disaster alerting: settings, sign-in token, registered map regions, the
// polling flag and an immediate poll.
#include <span>

#include "framework/command.h"

namespace tovra::alerts {

std::span<const CommandSpec> commands();

}  // namespace tovra::alerts
