/*
 * Feeds invocations to a child process through files in a temporary folder and collects what it
 * printed. Input, output and errors are files, not pipes, so the child can't stall on a full pipe
 * while the parent just waits for it to exit. The output is read back afterwards and parsed line
 * by line.
 */
#include "support/invoke_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "support/temp_dir.h"

extern char** environ;

namespace tovra::test {

std::vector<Json> InvokeRun::answers() const {
  std::vector<Json> out;
  for (const auto& line : lines)
    if (line.is_object() && (line.contains("ok") || line.contains("err"))) out.push_back(line);
  return out;
}

Json invocation(const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

InvokeRun run_invoke(const std::filesystem::path& data_home, const std::vector<Json>& invocations,
                     const std::vector<std::string>& extra_args, const std::vector<std::string>& env) {
  // Holds the three files; they are removed on return, after their contents have been copied into
  // the result.
  TempDir io;
  std::string input;
  for (const auto& inv : invocations) input += inv.dump() + "\n";
  write_file(io / "in", input);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // The inherited value is left out so that the child sees just the one added below.
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) == 0) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back("XDG_DATA_HOME=" + data_home.string());
  for (const auto& e : env) env_strings.push_back(e);
  // Pointers are taken only once env_strings is complete, since a later push_back could move the
  // strings. The list must end in a null pointer, as must argv.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{TOVRA_INVOKE_PATH};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  InvokeRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus its number, as shells do: signal 9 gives 137. If
    // the spawn fails, exit_code keeps its -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::istringstream out(read_file(io / "out"));
  std::string line;
  while (std::getline(out, line)) {
    auto parsed = parse_json(line);
    // A line that isn't JSON is kept as a JSON string, so it still shows in lines but not in
    // answers().
    run.lines.push_back(parsed ? *parsed : Json(line));
  }
  run.stderr_text = read_file(io / "err");
  return run;
}

}  // namespace tovra::test
