// Stress figures for the HTTP add-on (see README.md). One process, the real command table and
// add-ons behind the real grant check, loopback servers only:
//   1. `extract_archive` of a small tar, alone: the reference (5 runs);
//   2. N requests (default 530) to a server that takes the connection and never answers; then
//      the threads of the process and `extract_archive` again beside them (5 runs, each given at
//      most 60 s);
//   3. 50 bodies of an endless answer that nobody reads: the resident memory they add.
// `bench_http_stress stall [N]` runs 1 and 2, `bench_http_stress memory` runs 3, each in a process
// of its own. Prints one line per figure. Ends with _exit: with earlier versions the stalled
// requests never end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "addons/https_server.h"
#include "common/scratch.h"
#include "framework/acl.h"
#include "framework/addons/addon.h"
#include "framework/addons/http/http_addon.h"
#include "main/app_config.h"
#include "main/startup.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The kernel keeps one entry per thread in this folder, so the count includes the calling thread
// and is true only for the moment of the call.
size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // A line such as "VmRSS:   204800 kB" loses its six-character label, then stod skips the blanks
  // and stops before the unit: 204800 / 1024 gives 200 MiB. Without such a line the function
  // returns 0.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Nothing here calls accept. The kernel completes the TCP handshake for connections in the
// backlog, so a client sees its connection succeed and then waits for bytes that never come.
struct Silent {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Silent() {
    // The port stays 0, which makes bind pick a free one; getsockname then reads it back into the
    // same structure, and ntohs turns it into host byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
};

const tovra::InvokeSource kPage{tovra::InvokeSource::Kind::OwnPage, "main", "tovra://localhost/index.html"};

std::future<tovra::Result<tovra::OrderedJson>> invoke(tovra::App& app, const std::string& cmd, tovra::Json args) {
  // The callback shares ownership of the promise, because the answer can come after this function
  // has returned, and even after a caller has given up waiting and dropped the future.
  auto p = std::make_shared<std::promise<tovra::Result<tovra::OrderedJson>>>();
  auto f = p->get_future();
  app.invoke(cmd, std::move(args), kPage, [p](tovra::Result<tovra::OrderedJson> r) { p->set_value(std::move(r)); });
  return f;
}

// Seconds `extract_archive` took, or -1 when it gave no answer within 60 s.
double time_extract(tovra::App& app, const fs::path& tar, const fs::path& dest) {
  // The clock starts before the command is handed over, so time spent waiting for a free thread
  // counts as well as the unpacking.
  auto start = std::chrono::steady_clock::now();
  auto f = invoke(app, "extract_archive", {{"archivePath", tar.string()}, {"destPath", dest.string()}});
  // Dropping a future that came from a promise does not block, so a run without an answer returns
  // at once while its command may still be under way.
  if (f.wait_for(60s) != std::future_status::ready) return -1;
  auto r = f.get();
  // A failed command is only reported here; the time until its answer still enters the figures.
  if (!r) std::fprintf(stderr, "extract_archive: %s\n", r.error().c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  auto show = [](double s) { return s < 0 ? std::string("no answer in 60 s") : std::to_string(s * 1000.0) + " ms"; };
  // A run without an answer counts as the slowest.
  std::vector<double> ordered = runs;
  // Sorting put the -1 values first; this moves them behind the real times and keeps those
  // ascending. Runs of 0.02, -1, 0.01, -1 and 0.03 s become 0.01, 0.02, 0.03, -1, -1: the median,
  // at index 2, is 30 ms and the maximum reads "no answer in 60 s".
  std::stable_partition(ordered.begin(), ordered.end(), [](double s) { return s >= 0; });
  std::printf("%-44s min %s | median %s | max %s\n", what, show(ordered.front()).c_str(),
              show(ordered[ordered.size() / 2]).c_str(), show(ordered.back()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "stall" && mode != "memory")
    return std::fprintf(stderr, "usage: bench_http_stress stall [N] | memory\n"), 2;
  // Text that is not a number gives 0, and the second half then runs with no stalled requests.
  int stalled = argc > 2 ? std::atoi(argv[2]) : 530;
  // Every open connection holds a descriptor, and the loopback servers live in this same process.
  // A process may raise its soft limit up to the hard one without privileges, so hundreds of
  // requests need not fail for lack of descriptors.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  tovra::bench::Scratch scratch;
  ::setenv("XDG_DATA_HOME", (scratch.path / "home").c_str(), 1);
  // The certificate has to carry both host names, since the requests use them in their https
  // addresses although the connections end at loopback ports.
  auto pki = tovra::test::make_test_pki(scratch.path / "pki", {"tovra-maps.example", "api.maptiles.example"});
  std::atomic<bool> stop{false};
  tovra::test::HttpsServer endless(pki, [&](const tovra::test::HttpsRequest&) {
    tovra::test::HttpsAnswer a{200, {}, {}};
    a.stream = [&](const std::function<bool(std::string_view)>& write) {
      const std::string piece(64 * 1024, 'e');
      // The body has no length of its own: it goes on until `stop` is set or a write reports
      // failure. How much of it piles up is therefore decided by the sending and receiving code,
      // not by this handler.
      while (!stop)
        if (!write(piece)) return false;
      return true;
    };
    return a;
  });
  Silent silent;

  auto context = tovra::main::build_context();
  auto addon_settings = tovra::main::addon_settings(context);
  addon_settings.test_http_connect_to = {"tovra-maps.example:443:127.0.0.1:" + std::to_string(silent.port),
                                         "api.maptiles.example:443:127.0.0.1:" + std::to_string(endless.port())};
  addon_settings.test_http_ca_file = pki.ca_file.string();
  auto app = tovra::main::assemble(tovra::main::default_settings(),
                                   [&](tovra::App& a) { tovra::addons::register_headless_addons(a, addon_settings); });
  app->set_invoke_gate(tovra::acl::gate(context.grants));
  tovra::main::setup_data_directory(*app);

  // A small archive: 200 files of 4 KiB.
  fs::create_directories(scratch.path / "tree");
  for (int i = 0; i < 200; ++i)
    std::ofstream(scratch.path / "tree" / ("f" + std::to_string(i))) << std::string(4096, 'x');
  fs::path tar = scratch.path / "small.tar";
  // The single quotes keep a path with blanks in one shell word, and -C with "." stores the names
  // relative to the tree.
  std::string make_tar = "tar -cf '" + tar.string() + "' -C '" + (scratch.path / "tree").string() + "' .";
  if (std::system(make_tar.c_str()) != 0) return 1;

  if (mode == "memory") {
    // Taken once the application and both servers are up, so their starting cost stays out of the
    // difference. Whatever the endless server allocates later does count, as it shares the
    // process.
    double rss_before = rss_mib();
    for (int i = 0; i < 50; ++i) {
      auto rid =
          invoke(*app, "plugin:http|fetch", {{"clientConfig", {{"url", "https://api.maptiles.example/endless"}}}})
              .get();
      // Only the head is awaited. The body is never asked for, which leaves it unread while the
      // connection stays open.
      auto head = invoke(*app, "plugin:http|fetch_send", {{"rid", *rid}});
      if (head.wait_for(30s) != std::future_status::ready) return std::fprintf(stderr, "no head\n"), 1;
      auto h = head.get();
      if (!h) return std::fprintf(stderr, "fetch_send: %s\n", h.error().c_str()), 1;
    }
    // Starting from the earlier value keeps the reported growth from going below zero; the ten
    // samples, a second apart, catch a rise that comes after the last head.
    double peak = rss_before;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(1s);
      peak = std::max(peak, rss_mib());
    }
    std::printf("resident memory with 50 unread bodies: +%.0f MiB (%.0f MiB before, peak %.0f MiB)\n",
                peak - rss_before, rss_before, peak);
    // _exit does not flush stdio buffers, so without this the line would be lost when the output
    // goes to a pipe or a file.
    std::fflush(stdout);
    stop = true;
    ::_exit(0);
  }

  std::vector<double> alone;
  // Each run unpacks into a folder of its own, so none meets files left by the one before.
  for (int i = 0; i < 5; ++i) alone.push_back(time_extract(*app, tar, scratch.path / ("alone" + std::to_string(i))));
  report("extract_archive alone", alone);

  // Counted after the runs above, so threads they started and left running are not blamed on the
  // stalled requests.
  size_t threads_before = threads_now();
  std::vector<std::future<tovra::Result<tovra::OrderedJson>>> pending;
  for (int i = 0; i < stalled; ++i) {
    auto rid =
        invoke(*app, "plugin:http|fetch", {{"clientConfig", {{"url", "https://tovra-maps.example/never"}}}}).get();
    if (!rid) return std::fprintf(stderr, "fetch: %s\n", rid.error().c_str()), 1;
    // The first command is awaited for its id, this one is not: its future is kept and the loop
    // moves on, so that all requests are outstanding together.
    pending.push_back(invoke(*app, "plugin:http|fetch_send", {{"rid", *rid}}));
  }
  // Gives the requests time to connect and settle into waiting before the threads are counted.
  std::this_thread::sleep_for(3s);
  std::printf("threads with %d requests to a silent server: %zu (before them: %zu)\n", stalled, threads_now(),
              threads_before);
  std::vector<double> beside;
  for (int i = 0; i < 5; ++i) beside.push_back(time_extract(*app, tar, scratch.path / ("beside" + std::to_string(i))));
  report("extract_archive beside them", beside);

  std::fflush(stdout);
  stop = true;
  ::_exit(0);
}
