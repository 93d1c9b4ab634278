#pragma once
// The Valhalla library logs through one process-wide logger of its own, to standard output by
// default. The routing library's module sends its lines into our log under the routing target
// instead, at the level the library gave them (engine_module.h).

namespace tovra::routing {

// Loads the routing library's module, which installs the forwarding logger. For programs that
// also call the library directly (tests, benchmarks): the library keeps the first logger it is
// given, so this comes before the library logs its first line.
void send_library_log_to_ours();

}  // namespace tovra::routing
