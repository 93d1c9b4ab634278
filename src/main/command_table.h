#pragma once
// The table of the program's commands and the dispatcher in front of it. Names match by exact
// byte equality; a name not in the table is "not handled" and the framework answers it
// "Command {} not found".
#include <span>
#include <string_view>
#include <vector>

#include "framework/command.h"

namespace tovra::main {

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandSpec> commands);

  // The program's full table.
  static const CommandTable& program();

  // Hands the invocation to the lane its command was registered with and returns at once. A
  // task that cannot start or that throws is answered with the error. False when the name is not
  // in the table (nothing answered).
  bool dispatch(Invocation inv) const;

  const CommandSpec* find(std::string_view name) const;
  std::span<const CommandSpec> commands() const { return commands_; }

 private:
  std::vector<CommandSpec> commands_;  // sorted by name
};

}  // namespace tovra::main
