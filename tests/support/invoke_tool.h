#pragma once
// Runs the real tovra-invoke binary over a data home: one invocation per line in, the answers
// (and events) out, each parsed as JSON.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/json.h"

namespace tovra::test {

struct InvokeRun {
  std::vector<Json> lines;            // every output line, answers and events in the order printed
  std::vector<Json> answers() const;  // only {"ok": ...} / {"err": ...} lines
  int exit_code = -1;
  std::string stderr_text;
};

// `data_home` becomes XDG_DATA_HOME; `extra_args` go to tovra-invoke; `env` adds NAME=VALUE pairs.
InvokeRun run_invoke(const std::filesystem::path& data_home, const std::vector<Json>& invocations,
                     const std::vector<std::string>& extra_args = {}, const std::vector<std::string>& env = {});

// One invocation line.
Json invocation(const std::string& cmd, Json args = Json::object());

}  // namespace tovra::test
