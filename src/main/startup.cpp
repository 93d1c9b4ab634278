/*
 * Builds the application object, takes it through set-up and shutdown, and can run a callback on a
 * thread with a larger stack. The app is assembled first, then come the two set-up steps, which do
 * nothing when it has no data directory, and the tasks are stopped last. The states go into the
 * app's state container, where the user database joins them only if it opens.
 */
#include "main/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alerts/alert_state.h"
#include "framework/durable_file.h"
#include "framework/log.h"
#include "geocoding/geocoding_state.h"
#include "main/command_table.h"
#include "p2p/p2p_state.h"
#include "routing/routing_state.h"
#include "sqlite_search/sqlite_search_state.h"
#include "storage/storage.h"

#ifndef TOVRA_SERVICE_ORIGIN
#define TOVRA_SERVICE_ORIGIN "https://api.tovra-maps.example"
#endif

namespace tovra::main {

AppSettings default_settings() { return AppSettings{TOVRA_SERVICE_ORIGIN}; }

std::shared_ptr<App> assemble(AppSettings settings, const std::function<void(App&)>& register_addons) {
  auto app = App::create(std::move(settings));
  if (register_addons) register_addons(*app);
  auto& states = app->states();
  states.manage(std::make_shared<routing::RoutingState>());
  states.manage(std::make_shared<geocoding::GeocodingState>());
  states.manage(std::make_shared<alerts::AlertState>());
  states.manage(std::make_shared<p2p::P2PState>());
  states.manage(std::make_shared<sqlite_search::SqliteSearchState>());
  app->set_command_handler([](Invocation inv) { return CommandTable::program().dispatch(std::move(inv)); });
  return app;
}

void setup_data_directory(App& app) {
  auto dir = app.data_dir();
  if (!dir) return;
  log::info(kLogTarget, "Portable data directory: {:?}", dir->string());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  for (const char* folder : {"routing-tiles", "address-data", "map-tiles", "offline-styles", "poi-data"})
    fs::create_directories(*dir / folder, ec);
  // Temporary files of transfers a crash or kill interrupted; live ones are locked and stay. The
  // walk may be long in a large data directory, so it does not hold up the start.
  app.runtime().spawn_blocking([dir = *dir] {
    // The task holds its own copy of the path, since it can outlive this call.
    if (auto removed = remove_stale_temps_below(dir); removed > 0)
      log::info(kLogTarget, "Removed {} stale temporary files", removed);
  });
}

void setup_user_database(App& app) {
  auto dir = app.data_dir();
  if (!dir) return;
  auto state = storage::open_user_database(*dir);
  if (!state) {
    // The application runs on without the user data store; its commands answer the state error.
    log::error(kLogTarget, "Failed to initialize storage database: {}", state.error());
    return;
  }
  app.states().manage(std::move(*state));
  log::info(kLogTarget, "SQLite storage initialized");
}

void stop_every_task(App& app) {
  constexpr auto kQuitGrace = std::chrono::seconds(10);
  if (app.shutdown(kQuitGrace)) return;
  // Logged between the two shutdown calls, so a quit that hangs leaves a count of the tasks still
  // running; the second call has no time limit.
  log::error(kLogTarget, "{} task(s) did not stop within {} s of quitting; waiting for them", app.runtime().tasks(),
             kQuitGrace.count());
  app.shutdown(std::nullopt);
}

namespace {
struct ThreadCall {
  const std::function<bool()>* fn;
  bool ok = false;
};

// An exception that left a thread's entry function would end the process through std::terminate,
// so it is turned into `ok = false`, the same as `fn` returning false.
void* thread_entry(void* arg) {
  auto* call = static_cast<ThreadCall*>(arg);
  try {
    call->ok = (*call->fn)();
  } catch (...) {
    call->ok = false;
  }
  return nullptr;
}
}  // namespace

void run_on_large_stack(const std::string& thread_name, const std::function<bool()>& fn) {
  constexpr size_t kStackSize = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  // Lives on this stack frame and is reached by pointer from the new thread, so the join below
  // must come before any return and before `ok` is read.
  ThreadCall call{&fn};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_entry, &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(EXIT_FAILURE);
  }
  // Linux refuses thread names longer than 15 characters plus the terminator, so
  // "generated-context" (17) becomes "generated-conte".
  pthread_setname_np(thread, thread_name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  if (!call.ok) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
}

}  // namespace tovra::main
