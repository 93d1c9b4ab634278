/*
 * Tests starting at login in three layers. The first writes real desktop entries through
 * XdgAutostart into a temporary configuration folder. The second runs the one-time switch-on
 * against a scripted switch and a marker file in the data directory. The third runs the whole
 * set-up step on an assembled application with a recording tray and window host. Set-up queues its
 * disk work on the application's in-order lane, so a test has to call settle() before it looks at
 * folders, marker or enable count.
 */
#include "framework/addons/autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "framework/durable_file.h"

#include <future>

#include "gui/fakes.h"
#include "main/gui/setup_step.h"
#include "main/startup.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

TEST(XdgAutostart, EnableWritesAnEntryThatStartsMinimizedAndDisableRemovesIt) {
  TempDir config;
  // Set before the switch is built, so it makes no difference whether the path is read at
  // construction or at each call. Destruction runs the other way round: the old value is back
  // before `config` goes.
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  addons::XdgAutostart autostart("tovra-maps", "Tovra Maps", "/opt/Tovra Maps/tovra-maps", {"--minimized"});
  auto entry = config.path() / "autostart" / "tovra-maps.desktop";
  EXPECT_EQ(autostart.entry_path(), Result<fs::path>(entry));
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
  EXPECT_TRUE(autostart.disable());  // nothing to remove is fine

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
  auto text = read_file(entry);
  // The later searches begin with a newline, so a key counts only at the start of a line. This
  // first one has none, because the group header may open the file.
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Tovra Maps\n"), std::string::npos) << text;
  // The program path contains a space and is therefore quoted, while --minimized needs no quotes
  // and stays bare.
  EXPECT_NE(text.find("\nExec=\"/opt/Tovra Maps/tovra-maps\" --minimized\n"), std::string::npos) << text;
  // Nothing but the entry is left in the folder (the temporary file was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart.enable());  // again: replaced, still one entry
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
  EXPECT_FALSE(fs::exists(entry));
}

// What an interrupted write left beside the entry, by this version or an earlier one, goes with
// the next write; a live writer's file stays.
TEST(XdgAutostart, EnableSweepsWhatAnInterruptedWriteLeft) {
  TempDir config;
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  addons::XdgAutostart autostart("tovra-maps", "Tovra Maps", "/usr/bin/tovra-maps", {"--minimized"});
  auto folder = config.path() / "autostart";
  fs::create_directories(folder);
  // Makes a process id that belonged to a real process which has ended. The child leaves by _exit
  // so that it runs none of the test program's exit handlers and flushes none of its buffers; the
  // wait that follows reaps it, since an unreaped child would still hold its id.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Two naming patterns of leftovers have to go: one carrying the id of the ended process, one
  // with a random-looking suffix and .part. The unrelated other.desktop has to survive the sweep.
  write_file(folder / (".tovra-maps.desktop." + std::to_string(gone) + ".tmp"), "[Desktop Entry]\nExec=half");
  write_file(folder / ".tovra-maps.desktop.Ab12Cd.part", "[Desktop Entry]\nExec=half");
  write_file(folder / "other.desktop", "[Desktop Entry]\n");
  // Has to stay in scope until the names are compared: as long as this object lives, its file
  // belongs to a running writer. Its name is taken from path() below because the test does not
  // choose it.
  auto live = DurableFile::create_beside(folder / "tovra-maps.desktop");
  ASSERT_TRUE(live);
  ASSERT_TRUE(autostart.enable());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"tovra-maps.desktop", "other.desktop", live->path().filename().string()}));
}

TEST(XdgAutostart, RelativeConfigHomeFallsBackToHome) {
  TempDir home;
  // The XDG base directory rules have relative values ignored, so the expected path is built from
  // HOME and .config as if the variable were not set.
  ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv home_env("HOME", home.path().string());
  addons::XdgAutostart autostart("tovra-maps", "Tovra Maps", "/usr/bin/tovra-maps", {"--minimized"});
  EXPECT_EQ(autostart.entry_path(), Result<fs::path>(home.path() / ".config" / "autostart" / "tovra-maps.desktop"));
}

TEST(XdgAutostart, EnableFailsCleanlyWhenTheFolderCannotBeMade) {
  TempDir config;
  // A plain file with the folder's name stops the folder from being created even for root, whom a
  // read-only parent would not stop.
  write_file(config.path() / "autostart", "a file where the folder should be");
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  addons::XdgAutostart autostart("tovra-maps", "Tovra Maps", "/usr/bin/tovra-maps", {"--minimized"});
  EXPECT_FALSE(autostart.enable());
}

// Each expected text is escaped once more for C++: the backslash case stands for "/opt/a\\b" with
// its quotes, one backslash turned into two. A percent sign is doubled, since it starts a field
// code in Exec, but does not cause quoting. An empty argument becomes a pair of quotes, as it
// would otherwise vanish from the command line.
TEST(XdgAutostart, ExecArgumentsAreQuotedForDesktopEntries) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/bin/tovra-maps", "/usr/bin/tovra-maps"},
      {"--minimized", "--minimized"},
      {"/opt/a b/x", "\"/opt/a b/x\""},
      {"/opt/$HOME/x", "\"/opt/\\$HOME/x\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/a`b", "\"/opt/a\\`b\""},
      {"/opt/a\\b", "\"/opt/a\\\\b\""},
      {"/opt/100%", "/opt/100%%"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(addons::quote_exec_argument(c.in), c.out) << c.in;
}

// The switch is turned on when there is no marker and it does not report being on; an error from
// is_enabled() counts as not on. The marker records the attempt and not its success, so a failed
// enable() still leaves one. When the switch is on already, neither the call nor the marker
// happens.
TEST(StartAtLoginOnce, SwitchesOnOncePerDataDirectory) {
  struct Case {
    const char* name;
    Result<bool> enabled;
    bool marker;
    bool enable_fails;
    int enable_calls;
    bool marker_after;
  } cases[] = {
      {"first start", false, false, false, 1, true},
      {"switched off by the user later", false, true, false, 0, true},
      {"already on, no marker", true, false, false, 0, false},
      {"cannot be asked", fail("no answer"), false, false, 1, true},
      {"switching on fails: marker still written", false, false, true, 1, true},
  };
  for (const auto& c : cases) {
    // A new data directory for each row, so a marker left by one case cannot decide the next.
    ScopedDataHome home;
    fs::create_directories(home.data_dir());
    auto marker = home.data_dir() / ".autostart-initialized";
    if (c.marker) write_file(marker, "");
    ScriptedStartAtLogin autostart;
    autostart.enabled = c.enabled;
    autostart.enable_fails = c.enable_fails;
    main::gui::start_at_login_once(autostart, home.data_dir());
    EXPECT_EQ(autostart.enable_calls, c.enable_calls) << c.name;
    EXPECT_EQ(fs::exists(marker), c.marker_after) << c.name;
    // file_size throws when the file does not exist, so the row that expects no marker has to skip
    // it.
    if (c.marker_after) {
      EXPECT_EQ(fs::file_size(marker), 0u) << c.name;
    }
  }
}

TEST(StartAtLoginOnce, NothingWithoutADataDirectory) {
  ScriptedStartAtLogin autostart;
  // The directory argument is itself a result and may hold an error. The scripted switch reads off
  // by default, so zero calls come from the missing directory and not from the switch.
  main::gui::start_at_login_once(autostart, fail("unknown path"));
  EXPECT_EQ(autostart.enable_calls, 0);
}

TEST(StartAtLoginOnce, UnwritableDataDirectoryTriesAgainNextStart) {
  TempDir home;
  // A file stands where a parent folder of the data directory should be: no marker can be written.
  write_file(home / "blocked", "not a folder");
  fs::path data_dir = home / "blocked" / "tovra-maps";
  for (int start = 1; start <= 2; ++start) {
    // A new switch for each start: a successful enable() sets `enabled`, and with the old object
    // the second round would find it on and make no call.
    ScriptedStartAtLogin autostart;
    main::gui::start_at_login_once(autostart, data_dir);
    EXPECT_EQ(autostart.enable_calls, 1) << start;
  }
}

// Members are built from top to bottom, so data_home is in place before assemble() runs and is
// destroyed after the application. The context keeps a plain pointer to the tray, and the exit
// handler one to the fixture. GoogleTest builds a new fixture for each test, so counts and calls
// start from zero.
struct SetupFixture : ::testing::Test {
  ScopedDataHome data_home;
  std::shared_ptr<App> app = main::assemble(main::default_settings());
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::vector<int> exits;
  RecordingTray tray;
  FakeSetupContext context;
  std::shared_ptr<ScriptedStartAtLogin> autostart = std::make_shared<ScriptedStartAtLogin>();

  void SetUp() override {
    app->set_window_host(windows);
    // Keeps the exit code in a list so that quitting can be checked without ending the test
    // program.
    app->set_exit_handler([this](int code) { exits.push_back(code); });
    context.main_tray = &tray;
  }

  // Waits until the in-order lane of `of` (by default the fixture's application), where the
  // set-up step's disk work runs, has done everything queued so far.
  void settle(const std::shared_ptr<App>& of = nullptr) {
    // The task refers to this local promise, which is sound because the wait below does not return
    // before the task has set it. A failed assertion here leaves settle() only, not the test that
    // called it.
    std::promise<void> reached;
    ASSERT_TRUE((of ? of : app)->runtime().spawn_in_order([&] { reached.set_value(); }));
    reached.get_future().wait();
  }
};

TEST_F(SetupFixture, LaysOutFoldersBuildsTheTrayAndSwitchesOnStartAtLogin) {
  ASSERT_TRUE(main::gui::run_setup(app, context, autostart));
  settle();
  for (auto folder : {"routing-tiles", "address-data", "map-tiles", "offline-styles", "poi-data"})
    EXPECT_TRUE(fs::is_directory(data_home.data_dir() / folder)) << folder;
  EXPECT_EQ(tray.tooltip, "Tovra Maps");
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "tray-show");
  EXPECT_EQ(tray.menu[0].label, "Open Tovra Maps");
  EXPECT_EQ(tray.menu[1].id, "tray-quit");
  EXPECT_EQ(tray.menu[1].label, "Quit Tovra Maps");
  EXPECT_EQ(tray.menu_on_left_click, false);
  EXPECT_EQ(autostart->enable_calls, 1);
  EXPECT_TRUE(fs::exists(data_home.data_dir() / ".autostart-initialized"));

  // The handlers it attached act on this application.
  ASSERT_TRUE(tray.menu_handler && tray.tray_handler);
  tray.tray_handler(TrayIconEvent{"main", TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                                  TrayIconEvent::ButtonState::Released});
  tray.menu_handler(MenuEvent{"tray-show"});
  // Showing the main window takes three calls: show, unminimize and focus. The tray click and the
  // menu item each cause them, so 2 x 3 = 6.
  EXPECT_EQ(windows->calls.size(), 6u);
  tray.menu_handler(MenuEvent{"tray-quit"});
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(SetupFixture, AFailedMenuIsFatal) {
  context.menu_fails = true;
  auto done = main::gui::run_setup(app, context, autostart);
  // The error may be read only from a failed result, so this has to stop the test before the next
  // line. The empty call list shows that the menu is built before the tray is touched.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "menu creation failed");
  EXPECT_TRUE(tray.calls.empty());
}

TEST_F(SetupFixture, ATrayThatRefusesASettingStillGetsTheOthers) {
  // Each of the three settings fails on its own, and then all three together.
  for (std::set<std::string> failing :
       {std::set<std::string>{"tooltip"}, {"menu"}, {"left click"}, {"tooltip", "menu", "left click"}}) {
    // The set-up step runs once per application.
    auto fresh = main::assemble(main::default_settings());
    fresh->set_window_host(windows);
    RecordingTray refusing;
    refusing.failing = failing;
    context.main_tray = &refusing;
    ASSERT_TRUE(main::gui::run_setup(fresh, context, autostart)) << *failing.begin();
    // Its disk work is done before the next application's starts: both use one start-at-login.
    settle(fresh);
    // The full sequence is expected in each round, since the recording tray notes a call before it
    // refuses it. A refused setting is then never stored, which is what the size and has_value
    // checks rely on.
    EXPECT_EQ(refusing.calls,
              (std::vector<std::string>{"tooltip", "menu", "left click", "menu handler", "tray handler"}))
        << *failing.begin();
    EXPECT_EQ(refusing.menu.size(), failing.contains("menu") ? 0u : 2u);
    EXPECT_EQ(refusing.tooltip.has_value(), !failing.contains("tooltip"));
    // The left click still reaches the handler, which shows the main window.
    ASSERT_TRUE(refusing.tray_handler);
    // The window host is shared by all rounds, so calls from an earlier round are dropped before
    // the click.
    windows->calls.clear();
    refusing.tray_handler(TrayIconEvent{"main", TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                                        TrayIconEvent::ButtonState::Released});
    EXPECT_EQ(windows->calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  }
}

TEST_F(SetupFixture, WithoutATrayTheMenuIsStillBuiltAndTheRestRuns) {
  context.main_tray = nullptr;
  ASSERT_TRUE(main::gui::run_setup(app, context, autostart));
  settle();
  EXPECT_EQ(context.menus_built, 1);
  EXPECT_TRUE(fs::is_directory(data_home.data_dir() / "map-tiles"));
  EXPECT_EQ(autostart->enable_calls, 1);
}

// The window's thread only attaches the tray: opening the user database, the folders, the
// start-at-login entry and its marker wait on a lane (held here), and a synchronous command sent
// meanwhile queues behind them and finds the database open.
TEST_F(SetupFixture, TheWindowThreadOnlyAttachesTheTray) {
  // The future is shared because the queued task holds a copy of it, and a plain std::future
  // cannot be copied.
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(app->runtime().spawn_in_order([held] { held.wait(); }));

  // Returning at all is part of the check: if set-up waited for the lane, which is blocked until
  // `release` is set, the test would hang here. For the same reason the absence checks below
  // cannot race with the disk work.
  ASSERT_TRUE(main::gui::run_setup(app, context, autostart));
  EXPECT_EQ(tray.menu.size(), 2u) << "the tray is attached at once";
  EXPECT_FALSE(app->states().get<storage::StorageState>()) << "the user database was opened on the window's thread";
  EXPECT_FALSE(fs::exists(data_home.data_dir() / "tovra_data.db"));
  EXPECT_FALSE(fs::exists(data_home.data_dir() / ".autostart-initialized"));
  EXPECT_EQ(autostart->enable_calls, 0) << "the start-at-login entry was written on the window's thread";

  std::promise<Result<OrderedJson>> pins;
  // The command has to be queued before the lane is released, or it would not show that it waits
  // its turn. The callback writes to a local promise, which the get() below keeps alive long
  // enough.
  app->invoke("storage_get_pins", Json::object(), InvokeSource::native(),
              [&](Result<OrderedJson> r) { pins.set_value(std::move(r)); });
  release.set_value();
  auto listed = pins.get_future().get();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, OrderedJson::array());
  settle();
  EXPECT_TRUE(app->states().get<storage::StorageState>());
  EXPECT_TRUE(fs::exists(data_home.data_dir() / ".autostart-initialized"));
  EXPECT_EQ(autostart->enable_calls, 1);
}

}  // namespace
}  // namespace tovra::test
