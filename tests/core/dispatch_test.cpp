/*
 * Checks how commands are found by name and on which lane they run. The program's own table is
 * compared with a list of expected lanes, and near misses of a real name are sent through an
 * assembled app. Two small tables with test handlers then show the run-time behaviour: synchronous
 * handlers run one by one in arrival order away from the caller, and an asynchronous one leaves
 * dispatch free to return. Those handlers capture nothing, so they share their state with the
 * tests through a global and a static.
 */
#include <gtest/gtest.h>

#include "support/app_invoke.h"

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "main/command_table.h"
#include "main/startup.h"
#include "support/temp_dir.h"

using tovra::Json;
using tovra::Result;
using tovra::main::CommandTable;

namespace {

// Every command of the program with the lane of its kind.
const std::map<std::string, tovra::Lane>& all_commands() {
  using K = tovra::CommandKind;
  static const std::map<std::string, tovra::Lane> names = [] {
    std::map<std::string, tovra::Lane> m;
    // A name listed twice would silently take the later lane. The map would then hold fewer
    // entries than were listed, which the size check in the first test can reveal.
    auto add = [&](std::initializer_list<const char*> list, tovra::Lane kind) {
      for (auto* n : list) m[n] = kind;
    };
    add({"show_main_window", "check_online_status"}, K::Async);
    add({"get_app_version", "get_data_directory"}, K::Sync);
    add({"storage_get_pins",
         "storage_add_pin",
         "storage_update_pin",
         "storage_delete_pin",
         "storage_hard_delete_pin",
         "storage_bulk_import_pins",
         "storage_get_destinations",
         "storage_add_destination",
         "storage_update_destination",
         "storage_delete_destination",
         "storage_bulk_import_destinations",
         "storage_get_vehicle_profiles",
         "storage_add_vehicle_profile",
         "storage_update_vehicle_profile",
         "storage_delete_vehicle_profile",
         "storage_bulk_import_vehicle_profiles",
         "storage_get_pin_collections",
         "storage_add_pin_collection",
         "storage_update_pin_collection",
         "storage_delete_pin_collection",
         "storage_get_shared_destinations",
         "storage_add_shared_destination",
         "storage_update_shared_destination",
         "storage_delete_shared_destination",
         "storage_get_preferences",
         "storage_set_preferences",
         "storage_get_route_history",
         "storage_add_route_history",
         "storage_clear_route_history",
         "storage_get_tracks",
         "storage_add_track",
         "storage_update_track",
         "storage_delete_track",
         "storage_get_saved_trips",
         "storage_save_trip",
         "storage_delete_trip",
         "storage_bulk_import_trips",
         "storage_get_map_tiles",
         "storage_get_map_tile_by_code",
         "storage_add_map_tile",
         "storage_update_map_tile",
         "storage_delete_map_tile",
         "storage_hard_delete_map_tile",
         "storage_bulk_import_map_tiles",
         "storage_get_map_style",
         "storage_save_map_style",
         "storage_delete_map_styles_for_tile",
         "storage_get_tile_manifest",
         "storage_save_tile_manifest",
         "storage_get_cached_geocode",
         "storage_save_geocode_cache",
         "storage_cleanup_expired_cache",
         "storage_clear_all_data"},
        K::Sync);
    add({"write_data_file", "delete_data_file", "download_region", "cancel_download", "get_download_progress",
         "delete_region", "get_available_downloads", "get_disk_usage"},
        K::Async);
    // Asynchronous, and reading a file of any size from end to end: the blocking lane.
    add({"verify_region_checksum"}, K::Blocking);
    // Asynchronous, and moving or unpacking files of any size: the transfer lane.
    add({"download_to_file", "ensure_db_from_zip", "unzip_db", "extract_archive"}, K::Transfer);
    add({"init_routing", "get_route", "get_available_routing_regions", "init_geocoding", "geocode_address",
         "reverse_geocode", "get_available_address_regions"},
        K::Async);
    add({"is_routing_ready", "shutdown_routing", "sqlite_search_open", "sqlite_search_is_open", "sqlite_search_close",
         "sqlite_search_query"},
        K::Sync);
    add({"register_map_for_alerts", "unregister_map_from_alerts", "get_registered_maps", "get_alert_settings",
         "set_alert_settings", "set_alert_auth_token", "start_alert_polling", "stop_alert_polling",
         "is_alert_polling_active", "poll_alerts_now"},
        K::Async);
    add({"start_p2p_server", "stop_p2p_server", "is_p2p_server_running", "start_p2p_discovery", "stop_p2p_discovery",
         "get_p2p_discovered_peers", "add_p2p_peer_from_qr", "get_p2p_qr_pairing_data", "get_p2p_local_addresses"},
        K::Async);
    return m;
  }();
  return names;
}

// The loop goes from the table to the list, so a table entry missing from the list fails, while a
// listed name missing from the table does not, apart from the four application commands. A new
// command needs an entry in the list and a higher total than 102.
TEST(CommandTable, HoldsOnlyKnownCommandsWithTheirKinds) {
  EXPECT_EQ(all_commands().size(), 102u);
  for (const auto& spec : CommandTable::program().commands()) {
    auto it = all_commands().find(std::string(spec.name));
    ASSERT_NE(it, all_commands().end()) << "unexpected command " << spec.name;
    EXPECT_EQ(spec.command.lane, it->second) << spec.name;
    // The bounds match the list: unzip_db has 8 characters and
    // storage_bulk_import_vehicle_profiles has 36.
    EXPECT_GE(spec.name.size(), 8u);
    EXPECT_LE(spec.name.size(), 36u);
  }
  // The application commands are always there.
  for (auto name : {"show_main_window", "check_online_status", "get_app_version", "get_data_directory"})
    EXPECT_NE(CommandTable::program().find(name), nullptr) << name;
}

TEST(CommandTable, MatchesNamesExactly) {
  tovra::test::ScopedDataHome home;
  auto app = tovra::main::assemble(tovra::main::default_settings());
  // The name has 15 characters and the length 16 takes in the zero byte after them. Without the
  // length the constructor would stop at that byte and yield the valid name. A lookup that
  // compared C strings would wrongly accept this one.
  std::string nul_name("get_app_version\0", 16);
  for (std::string near : std::vector<std::string>{"get_app_versio", "get_app_versionx", "get_app_version ",
                                                   "Get_app_version", "GET_APP_VERSION", " get_app_version", "",
                                                   nul_name, "get-app-version", "plugin:get_app_version"}) {
    auto r = tovra::test::invoke_and_wait(app, near);
    ASSERT_FALSE(r) << "'" << near << "'";
    EXPECT_EQ(r.error(), "Command " + near + " not found");
  }
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "get_app_version"), Json("1.2.1"));
}

// Synchronous commands: what the handler saw, for checking order and overlap.
struct SyncRecord {
  // Guards order and threads; the two counters are atomic and are changed outside the lock.
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
};
SyncRecord g_sync;

TEST(CommandTable, SyncCommandsRunOneAtATimeInArrivalOrderOffTheCallersThread) {
  auto sync_fn = [](tovra::Invocation inv) {
    // fetch_add returns the count from before, so anything but 0 means that another handler is
    // still between this line and the matching fetch_sub.
    if (g_sync.running.fetch_add(1) != 0) ++g_sync.overlaps;
    // A missing or unreadable number becomes -1, which then fails the comparison of the order.
    int n = inv.arg<int>("n").value_or(-1);
    // Commands 0, 7, 14 and so on take longer than their neighbours. If commands ran side by side,
    // number 8 could overtake number 7 and spoil the order.
    std::this_thread::sleep_for(std::chrono::microseconds(n % 7 == 0 ? 300 : 0));
    {
      std::lock_guard lock(g_sync.mutex);
      g_sync.order.push_back(n);
      g_sync.threads.insert(std::this_thread::get_id());
    }
    // The record is complete and the count lowered before the answer goes out, so a caller that
    // has the answer can rely on both.
    g_sync.running.fetch_sub(1);
    inv.resolve(n);
  };
  CommandTable table({{"sync_command", tovra::CommandKind::Sync, sync_fn}});
  auto app = tovra::App::create({});

  constexpr int kCount = 300;
  std::vector<std::future<Result<Json>>> answers;
  // One caller in order, as the page's bridge delivers them.
  for (int i = 0; i < kCount; ++i) {
    // The callback shares ownership of the promise, which keeps it alive after this pass of the
    // loop until the answer has been set.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    answers.push_back(promise->get_future());
    EXPECT_TRUE(table.dispatch(tovra::Invocation(app, "sync_command", Json{{"n", i}}, {},
                                                 [promise](Result<Json> r) { promise->set_value(std::move(r)); })));
  }
  // Waiting for all 300 answers comes first, because the record is complete only after the last
  // handler has answered.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(*answers[i].get(), Json(i));
  std::lock_guard lock(g_sync.mutex);
  std::vector<int> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(g_sync.order, expected) << "synchronous commands run in arrival order";
  EXPECT_EQ(g_sync.overlaps.load(), 0) << "never two synchronous commands at once";
  EXPECT_EQ(g_sync.threads.count(std::this_thread::get_id()), 0u) << "no command runs on the dispatching thread";
}

TEST(CommandTable, AsyncAnswersFromATask) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // The handler has no captures and reaches the gate through this static, which must be set before
  // the dispatch.
  static std::shared_future<void> wait_for;
  wait_for = opened;
  auto async_fn = [](tovra::Invocation inv) {
    wait_for.wait();
    inv.resolve("async");
  };
  CommandTable table({{"async_command", tovra::CommandKind::Async, async_fn}});
  auto app = tovra::App::create({});

  std::promise<Result<Json>> async_answer;
  // The callback refers to a local promise, so the test has to wait for the answer before it
  // returns.
  EXPECT_TRUE(table.dispatch(tovra::Invocation(app, "async_command", Json::object(), {},
                                               [&](Result<Json> r) { async_answer.set_value(std::move(r)); })));
  auto future = async_answer.get_future();
  // The gate is still shut here, so the handler cannot have answered. Had dispatch run it on this
  // thread, the call above would have blocked on the gate, which is opened further down.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "dispatch returns before the asynchronous command's work is done";
  gate.set_value();
  EXPECT_EQ(*future.get(), Json("async"));

  // An unknown name is reported through the return value false.
  EXPECT_FALSE(table.dispatch(tovra::Invocation(app, "missing", Json::object(), {}, [](Result<Json>) {})));
}

}  // namespace
