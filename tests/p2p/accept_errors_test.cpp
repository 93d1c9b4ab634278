// The accept loop under descriptor exhaustion: the failed accepts are logged and retried, and the
// server answers again once descriptors are free. (Each test case runs in a process of its own,
// so lowering this process's descriptor limit touches no other test.)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "framework/log.h"
#include "p2p_harness.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

// Read through a descriptor opened beforehand: no descriptor is free while it matters.
std::string read_log(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(AcceptLoop, RunningOutOfDescriptorsIsRetriedNotTheEnd) {
#ifdef __SANITIZE_ADDRESS__
  // With no descriptor left, the sanitizer's runtime cannot read the process's own maps and
  // reports every virtual call as one on an invalid object.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  TempDir dir;
  auto log_path = dir / "p2p.log";
  // The logger keeps its file for the rest of the process.
  std::FILE* log_file = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log_file, nullptr);
  log::install(
      std::make_unique<log::Logger>(log::Filter::parse("tovra_maps_macos::p2p=error"), log::Colour::Never, log_file));
  int log_reader = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log_reader, 0);
  P2PApp p2p;
  auto port = p2p.start_server();
  ASSERT_TRUE(http_exchange(port, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));

  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Connect until no descriptor is left; the server's accepts then fail too.
  std::vector<int> clients;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
  }
  bool exhausted = eventually(
      [&] { return read_log(log_reader).find("P2P server accept error: Too many open files") != std::string::npos; });
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ::close(log_reader);
  ASSERT_TRUE(exhausted) << "the server never ran out of descriptors";

  EXPECT_EQ(p2p.ok("is_p2p_server_running")["running"], true);
  EXPECT_TRUE(
      eventually([&] { return http_exchange(port, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"); }));
}

}  // namespace
}  // namespace tovra::test
