// tovra-invoke: runs the program's real command table without a display. It reads one invocation
// per line from standard input, {"cmd": NAME, "args": {...}}, and prints one line per answer,
// {"ok": VALUE} or {"err": TEXT}, in input order; each command, asynchronous ones included, is
// awaited before the next line is read. Events are printed as {"event": NAME, "payload": ...}.
//
//   tovra-invoke [--service-origin URL] [--no-setup]
//
// Invocations pass the same grant check as those of the application's own page in the main
// window, so the add-on commands that need no display answer too (http, store, fs, path, os,
// app, event, resources).
//
// The data directory is the usual one ($XDG_DATA_HOME/tovra-maps); tests point XDG_DATA_HOME at a
// temporary folder.
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "framework/acl.h"
#include "framework/log.h"
#include "main/app_config.h"
#include "main/startup.h"

namespace {

std::mutex g_out_mutex;

void print_line(const tovra::OrderedJson& line) {
  std::lock_guard lock(g_out_mutex);
  std::string text = line.dump(-1, ' ', false, tovra::OrderedJson::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--service-origin" && i + 1 < argc) {
      settings.service_origin = argv[++i];
    } else if (arg == "--no-setup") {
      setup = false;
    } else {
      std::fprintf(stderr, "usage: tovra-invoke [--service-origin URL] [--no-setup]\n");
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

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = tovra::parse_json(line);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      print_line(tovra::OrderedJson{{"err", "invalid invocation: expected {\"cmd\": NAME, \"args\": {...}}"}});
      continue;
    }
    tovra::Json args = parsed->value("args", tovra::Json::object());
    std::promise<tovra::Result<tovra::OrderedJson>> answer;
    auto done = answer.get_future();
    app->invoke((*parsed)["cmd"].get<std::string>(), std::move(args), {tovra::InvokeSource::Kind::OwnPage, "main", "tovra://localhost/index.html"},
                [&answer](tovra::Result<tovra::OrderedJson> result) { answer.set_value(std::move(result)); });
    auto result = done.get();
    if (result) print_line(tovra::OrderedJson{{"ok", *result}});
    else print_line(tovra::OrderedJson{{"err", result.error()}});
  }
  std::fflush(stdout);
  // Background tasks (a download started by a command, say) end with the process.
  std::_Exit(0);
}
