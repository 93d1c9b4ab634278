/*
 * Checks the window, tray icon and menu handlers with no display or desktop behind them. Events
 * are built by hand and passed straight to a handler, and a RecordingWindows notes what was asked
 * of the windows as "verb label" strings, such as "hide main". Window and tray handlers get the
 * recorder directly, while menu events go through an App that has been given the recorder and an
 * exit handler. Each loop over window or tray events makes a new recorder per case, so an expected
 * list holds the calls of that case alone.
 */
#include "main/gui/shell_handlers.h"

#include <gtest/gtest.h>

#include "gui/fakes.h"
#include "main/startup.h"

namespace tovra::test {
namespace {

using main::gui::on_menu_event;
using main::gui::on_tray_icon_event;
using main::gui::on_window_event;
using main::gui::show_main;
using Strings = std::vector<std::string>;

TEST(WindowEvents, CloseRequestHidesThatWindowAndKeepsIt) {
  for (std::string label : {"main", "splashscreen", "other"}) {
    RecordingWindows windows;
    WindowEvent event{label, WindowEvent::Kind::CloseRequested};
    on_window_event(windows, event);
    EXPECT_TRUE(event.prevent_close) << label;
    EXPECT_EQ(windows.calls, Strings{"hide " + label});
  }
}

TEST(WindowEvents, FailedHideStillKeepsTheWindow) {
  RecordingWindows windows;
  // Failures are named by verb alone, without a label. prevent_close must come out true here too,
  // so it can't depend on whether the hide worked.
  windows.failing = {"hide"};
  WindowEvent event{"main", WindowEvent::Kind::CloseRequested};
  on_window_event(windows, event);
  EXPECT_TRUE(event.prevent_close);
}

TEST(WindowEvents, OtherEventsChangeNothing) {
  for (auto kind : {WindowEvent::Kind::Focused, WindowEvent::Kind::Unfocused, WindowEvent::Kind::Resized,
                    WindowEvent::Kind::Moved, WindowEvent::Kind::Other}) {
    RecordingWindows windows;
    WindowEvent event{"main", kind};
    on_window_event(windows, event);
    EXPECT_FALSE(event.prevent_close);
    EXPECT_TRUE(windows.calls.empty());
  }
}

TEST(ShowMain, ShowsUnminimisesAndFocusesInThatOrderEvenWhenOneFails) {
  RecordingWindows windows;
  // The first two steps fail and the third must still run. Failed calls are recorded as well, so
  // the full list of three is expected.
  windows.failing = {"show", "unminimize"};
  show_main(windows);
  EXPECT_EQ(windows.calls, (Strings{"show main", "unminimize main", "focus main"}));
}

TEST(ShowMain, NothingWithoutAMainWindow) {
  RecordingWindows windows({"splashscreen"});
  show_main(windows);
  EXPECT_TRUE(windows.calls.empty());
}

TEST(TrayIcon, OnlyALeftClickReleaseShowsTheMainWindow) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // Every row but the first differs from it in one field only, so a wrong result points at the
  // kind, the button or the state.
  struct Case {
    K kind;
    B button;
    S state;
    bool shows;
  } cases[] = {
      {K::Click, B::Left, S::Released, true},        {K::Click, B::Left, S::Pressed, false},
      {K::Click, B::Right, S::Released, false},      {K::Click, B::Middle, S::Released, false},
      {K::DoubleClick, B::Left, S::Released, false}, {K::Enter, B::Left, S::Released, false},
      {K::Move, B::Left, S::Released, false},        {K::Leave, B::Left, S::Released, false},
  };
  for (const auto& c : cases) {
    RecordingWindows windows;
    on_tray_icon_event(windows, TrayIconEvent{"main", c.kind, c.button, c.state});
    EXPECT_EQ(!windows.calls.empty(), c.shows) << int(c.kind) << " " << int(c.button) << " " << int(c.state);
    if (c.shows) {
      EXPECT_EQ(windows.calls, (Strings{"show main", "unminimize main", "focus main"}));
    }
  }
}

struct MenuFixture : ::testing::Test {
  std::shared_ptr<App> app = main::assemble(main::default_settings());
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::vector<int> exits;
  void SetUp() override {
    app->set_window_host(windows);
    // Keeps the code instead of ending the process, so the Quit test can go on to check it.
    app->set_exit_handler([this](int code) { exits.push_back(code); });
  }
};

TEST_F(MenuFixture, OpenShowsTheMainWindow) {
  on_menu_event(*app, MenuEvent{"tray-show"});
  EXPECT_EQ(windows->calls, (Strings{"show main", "unminimize main", "focus main"}));
  EXPECT_TRUE(exits.empty());
}

TEST_F(MenuFixture, QuitExitsWithZeroWithoutTouchingWindows) {
  on_menu_event(*app, MenuEvent{"tray-quit"});
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(windows->calls.empty());
}

TEST_F(MenuFixture, OtherIdentifiersDoNothing) {
  // Near misses, such as a trailing space, other case or part of an identifier: only an exact
  // match may act.
  for (std::string id : {"", "tray-show ", "TRAY-QUIT", "tray", "quit"}) on_menu_event(*app, MenuEvent{id});
  EXPECT_TRUE(windows->calls.empty());
  EXPECT_TRUE(exits.empty());
}

}  // namespace
}  // namespace tovra::test
