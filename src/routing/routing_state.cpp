/*
 * Builds the state around a shared engine library, with no engine installed.
 */
#include "routing/routing_state.h"

namespace tovra::routing {

RoutingState::RoutingState(std::shared_ptr<const EngineLibrary> library) : engine_library(std::move(library)) {}
RoutingState::~RoutingState() = default;

}  // namespace tovra::routing
