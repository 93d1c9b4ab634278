#pragma once
// A command of the program: its name, its kind and its handler. Synchronous handlers answer
// before they return; asynchronous ones run as a task of their own on the run time.
#include <string_view>

#include "framework/invocation.h"

namespace tovra {

enum class CommandKind { Sync, Async };

using CommandFn = void (*)(Invocation);

// Adapts a command body that answers a Result into a handler.
template <Result<OrderedJson> (*Body)(const Invocation&)>
void answer_from(Invocation inv) {
  inv.answer(Body(inv));
}

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  CommandFn handler;
};


}  // namespace tovra
