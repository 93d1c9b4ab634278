#include "routing/routing_state.h"

#include "routing/engine.h"

namespace tovra::routing {

RoutingState::RoutingState() = default;
RoutingState::~RoutingState() = default;

}  // namespace tovra::routing
