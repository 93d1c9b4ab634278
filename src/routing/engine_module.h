#pragma once
// The routing library's module (libtovra_routing_engine.so): the Valhalla engine and everything
// the library pulls in (protobuf, its Boost parts, ...), kept out of the program's start. The
// program loads it when the first engine configuration is parsed (module_engine.cpp) and asks it
// for its engine library through one C entry point. The module carries none of the program's
// own code: what it logs it hands to a sink the program gives it.
#include <string_view>

#include "routing/engine.h"

namespace tovra::routing {

// Levels as the program's log has them: 0 error, 1 warn, 2 info, 3 debug, 4 trace.
using LibraryLogSink = void (*)(int level, std::string_view message);

}  // namespace tovra::routing

// The module's entry point: the engine library, created once; the library's own log lines go
// to `sink` from then on. The object lives as long as the process (the module is never unloaded).
extern "C" const tovra::routing::EngineLibrary* tovra_routing_engine_library(tovra::routing::LibraryLogSink sink);

// The module's file name, found beside the program, then in the build's output folder.
inline constexpr const char* kRoutingEngineModuleName = "libtovra_routing_engine.so";
