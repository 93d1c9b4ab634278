// tovra-invoke: runs the program's real command table without a display. It reads one invocation
// per line from standard input, {"cmd": NAME, "args": {...}, "id": ANY}, and prints one line per
// answer, {"ok": VALUE} or {"err": TEXT}, carrying the invocation's "id" when it had one. By
// default each command, asynchronous ones included, is awaited before the next line is read, so
// answers come in input order. With --concurrent every line is invoked as soon as it is read, the
// way the page does, and answers are printed as they arrive; at the end of input the tool waits
// for every answer. Events are printed as {"event": NAME, "payload": ...}. At the end the run
// time is stopped: transfers still running are stopped through their tokens.
//
//   tovra-invoke [--service-origin URL] [--no-setup] [--concurrent]
//
// Invocations pass the same grant check as those of the application's own page in the main
// window, so the add-on commands that need no display answer too (http, store, fs, path, os,
// app, event, resources).
//
// The data directory is the usual one ($XDG_DATA_HOME/tovra-maps); tests point XDG_DATA_HOME at a
// temporary folder.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "framework/acl.h"
#include "framework/log.h"
#include "main/app_config.h"
#include "main/startup.h"

namespace {

std::mutex g_out_mutex;

void print_text(const std::string& text) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_line(const tovra::OrderedJson& line) {
  print_text(line.dump(-1, ' ', false, tovra::OrderedJson::error_handler_t::replace));
}

// {"id": ..., "ok": VALUE} for a value the command wrote as JSON text itself: the text goes out
// as it is, the way the window hands it to the page.
std::string answer_line_text(const std::optional<tovra::Json>& id, const std::string& value_text) {
  std::string line = "{";
  if (id) line += "\"id\":" + id->dump(-1, ' ', false, tovra::Json::error_handler_t::replace) + ",";
  line += "\"ok\":";
  line += value_text;
  line += "}";
  return line;
}

// {"id": ..., "ok": VALUE} or {"id": ..., "err": TEXT}; no "id" when the invocation had none.
tovra::OrderedJson answer_line(const std::optional<tovra::Json>& id, tovra::Result<tovra::OrderedJson> result) {
  tovra::OrderedJson line = tovra::OrderedJson::object();
  if (id) line["id"] = tovra::to_ordered(tovra::Json(*id));
  if (result)
    line["ok"] = std::move(*result);
  else
    line["err"] = std::move(result).error();
  return line;
}

// Lines of standard input, read in large blocks: an import's line can be hundreds of megabytes,
// which a character-by-character read (the synchronised std::cin) takes seconds over.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its newline; false at the end of input (a last line without a newline
  // still counts).
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (start_ < buffer_.size()) {
        const char* from = buffer_.data() + start_;
        const void* newline = std::memchr(from, '\n', buffer_.size() - start_);
        if (newline) {
          size_t length = static_cast<const char*>(newline) - from;
          line.append(from, length);
          start_ += length + 1;
          return true;
        }
        line.append(from, buffer_.size() - start_);
      }
      start_ = 0;
      buffer_.resize(kBlock);
      ssize_t n;
      do n = ::read(fd_, buffer_.data(), buffer_.size());
      while (n < 0 && errno == EINTR);
      buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return !line.empty();
    }
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  int fd_;
  std::string buffer_;
  size_t start_ = 0;
};

class PrintingSink : public tovra::EventSink {
 public:
  void emit(std::string_view event, const tovra::OrderedJson& payload) override {
    print_line(tovra::OrderedJson{{"event", event}, {"payload", payload}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  tovra::log::init_from_env();
  auto settings = tovra::main::default_settings();
  bool setup = true;
  bool concurrent = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--service-origin" && i + 1 < argc) {
      settings.service_origin = argv[++i];
    } else if (arg == "--no-setup") {
      setup = false;
    } else if (arg == "--concurrent") {
      concurrent = true;
    } else {
      std::fprintf(stderr, "usage: tovra-invoke [--service-origin URL] [--no-setup] [--concurrent]\n");
      return 2;
    }
  }
  tovra::main::AppContext context;
  tovra::main::run_on_large_stack("generated-context", [&] {
    context = tovra::main::build_context();
    return true;
  });
  auto app = tovra::main::assemble(std::move(settings), [&](tovra::App& a) {
    tovra::addons::register_headless_addons(a, tovra::main::addon_settings(context));
  });
  app->set_invoke_gate(tovra::acl::gate(context.grants));
  app->add_event_sink(std::make_shared<PrintingSink>());
  if (setup) {
    tovra::main::setup_data_directory(*app);
    tovra::main::setup_user_database(*app);
  }

  std::mutex pending_mutex;
  std::condition_variable all_answered;
  size_t pending = 0;

  LineReader input(STDIN_FILENO);
  std::string line;
  while (input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = tovra::parse_json(line);
    std::optional<tovra::Json> id;
    if (parsed && parsed->is_object() && parsed->contains("id")) id = (*parsed)["id"];
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      print_line(answer_line(id, tovra::fail("invalid invocation: expected {\"cmd\": NAME, \"args\": {...}}")));
      continue;
    }
    // The arguments are moved out, not copied: an import's records can be hundreds of megabytes.
    tovra::Json args = tovra::Json::object();
    if (auto found = parsed->find("args"); found != parsed->end()) args = std::move(*found);
    line.clear();
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    auto answered = [&] {
      std::lock_guard lock(pending_mutex);
      if (--pending == 0) all_answered.notify_all();
    };
    app->invoke((*parsed)["cmd"].get<std::string>(), std::move(args),
                {tovra::InvokeSource::Kind::OwnPage, "main", "tovra://localhost/index.html"},
                [id, answered](tovra::Result<tovra::OrderedJson> result) {
                  print_line(answer_line(id, std::move(result)));
                  answered();
                },
                [id, answered](std::string text) {
                  print_text(answer_line_text(id, text));
                  answered();
                });
    if (!concurrent) {
      std::unique_lock lock(pending_mutex);
      all_answered.wait(lock, [&] { return pending == 0; });
    }
  }
  {
    std::unique_lock lock(pending_mutex);
    all_answered.wait(lock, [&] { return pending == 0; });
  }
  // Background tasks (a region pack started by a command, say) are stopped, not cut off: each
  // removes its temporary file.
  tovra::main::stop_every_task(*app);
  std::fflush(stdout);
  return 0;
}
