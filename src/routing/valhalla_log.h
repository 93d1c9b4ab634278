#pragma once
// The Valhalla library logs through one process-wide logger of its own, to standard output by
// default. This sends its lines into our log under the routing target instead, at the level
// the library gave them.

namespace tovra::routing {

// Installs the forwarding logger. Only the first call does anything; it must come before the
// library logs its first line, because the library keeps the first logger it is given.
void send_library_log_to_ours();

}  // namespace tovra::routing
