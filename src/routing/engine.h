#pragma once
// The routing engine behind a small interface, so the library can be swapped for a stand-in.
namespace tovra::routing {

class Engine {
 public:
  virtual ~Engine() = default;
};

}  // namespace tovra::routing
