#pragma once
// A test binary's own X display (Xvfb) and D-Bus session (dbus-daemon), started before the first
// test and ended after the last, with a run-time folder of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tovra::test {

// Starts `argv` with `fd` left open for it and reads the first line it writes there.
inline std::pair<pid_t, std::string> start_and_read_line(std::vector<std::string> argv, int fd_slot) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (fds[1] != fd_slot) {
      dup2(fds[1], fd_slot);
      close(fds[1]);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  return {pid, line};
}

// The display and the bus, for the whole binary.
class OwnDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/tovra-gtk-test-XXXXXX";
    runtime_ = mkdtemp(dir);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto [x, display] =
        start_and_read_line({"Xvfb", "-displayfd", "9", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, 9);
    xvfb_ = x;
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    auto [d, address] = start_and_read_line({"dbus-daemon", "--session", "--nofork", "--print-address=9"}, 9);
    dbus_ = d;
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  void TearDown() override {
    for (pid_t pid : {dbus_, xvfb_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }

 private:
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
  std::string runtime_;
};

// Registered once per binary by the file that includes this first.
[[maybe_unused]] inline const auto* const kOwnDisplay = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace tovra::test
