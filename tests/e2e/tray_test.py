#!/usr/bin/env python3
"""Real-window tests of the tray icon: closing the main window and clicking the tray icon brings it
back, with a StatusNotifier host and with an old-style XEmbed tray.

Each case runs in its own Xvfb display and D-Bus session (see harness.py):
  status-notifier  a watcher stand-in (sni_watcher.py) on the session bus receives the program's
                   item; the host's primary click shows the hidden main window, the middle click
                   does not, the menu request opens the menu; the DBusMenu menu holds the two items
                   and its quit item ends the program with status 0; a restarted watcher gets the
                   item again;
  pages            the page's tray commands (tooltip, picture, left-click setting) reach the
                   watcher stand-in, and the left-click setting is honoured both ways;
  xembed           no watcher: one log line says there is no tray; then a tray (trayer) starts, the
                   icon docks in it, and real clicks (xdotool) act: left shows the main window,
                   middle does not, right opens the menu, whose quit item ends the program.
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import threading
import time

from harness import DEADLINE, Driver, check, quit_quietly, run_outer, wait_for
from real_window_test import ASYNC_INVOKE, Program, viewable, windows_of

NO_TRAY_LINE = "No system tray on this desktop"
ITEM = "org.kde.StatusNotifierItem"


# ---------------------------------------------------------------- the watcher stand-in

class WatcherStandIn:
    """sni_watcher.py as a process of its own; what it saw, as JSON objects."""

    def __init__(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_watcher.py")
        self.process = subprocess.Popen([sys.executable, script], stdout=subprocess.PIPE, text=True)
        self.seen = queue.Queue()
        self.history = []
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("the watcher stand-in on the bus", lambda e: e.get("ready"))

    def _read(self):
        for line in self.process.stdout:
            self.seen.put(json.loads(line))

    def expect(self, what, predicate, timeout=DEADLINE):
        """The first event from now on that matches; events before it are kept in `history`."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; the stand-in saw {self.history[-20:]}")
            try:
                event = self.seen.get(timeout=left)
            except queue.Empty:
                continue
            self.history.append(event)
            if predicate(event):
                return event

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=DEADLINE)


# ---------------------------------------------------------------- the item, as a host sees it

class Item:
    def __init__(self, sender, path):
        import dbus
        self.dbus = dbus
        self.bus = dbus.SessionBus()
        self.sender, self.path = sender, path
        self.object = self.bus.get_object(sender, path, introspect=False)
        self.properties = dbus.Interface(self.object, "org.freedesktop.DBus.Properties")
        self.menu_path = str(self.get("Menu"))
        self.menu = dbus.Interface(self.bus.get_object(sender, self.menu_path, introspect=False), "com.canonical.dbusmenu")

    def pid(self):
        daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return int(daemon.GetConnectionUnixProcessID(self.sender, dbus_interface="org.freedesktop.DBus"))

    def get(self, name):
        return self.properties.Get(ITEM, name)

    def call(self, method, *args):
        getattr(self.object, method)(*args, dbus_interface=ITEM, timeout=DEADLINE)

    def menu_items(self):
        _, (_, _, children) = self.menu.GetLayout(0, -1, self.dbus.Array([], signature="s"))
        return [(int(child[0]), str(child[1].get("label", ""))) for child in children]

    def click_menu(self, label):
        item = [i for i, text in self.menu_items() if text == label][0]
        self.menu.Event(item, "clicked", self.dbus.Int32(0, variant_level=1), self.dbus.UInt32(0))


def registration(watcher, what):
    event = watcher.expect(what, lambda e: "registered" in e)
    check(event["registered"].startswith("/"), f"the item registers its object path: {event}")
    return event["sender"], event["registered"]


# ---------------------------------------------------------------- windows seen from outside

def main_alone(probe, pid):
    shown = viewable(probe, pid)
    return shown if len(shown) == 1 and shown[0]["height"] == 800 else None


def menus(probe, pid):
    """The program's open pop-up menus (other pop-up windows, such as the toolkit's hidden helper
    windows, do not count)."""
    out = subprocess.run([probe, "popups", str(pid)], capture_output=True, text=True, check=True).stdout
    shown = [json.loads(line) for line in out.splitlines() if line.strip()]
    return [w for w in shown if w["type"] in ("_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")]


def embedded(probe, pid):
    out = subprocess.run([probe, "embedded", str(pid)], capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


class Screen:
    """The main window of one program process, hidden and shown again."""

    def __init__(self, probe, pid):
        self.probe, self.pid = probe, pid
        self.main = wait_for("the main window shown and the splash hidden", lambda: main_alone(probe, pid))[0]

    def hide_main(self):
        subprocess.run([self.probe, "close", str(self.main["id"])], check=True)
        wait_for("the main window hidden", lambda: not viewable(self.probe, self.pid))
        check(any(w["id"] == self.main["id"] for w in windows_of(self.probe, self.pid)), "the main window still exists")

    def main_shown(self, how):
        shown = wait_for(f"the main window shown ({how})", lambda: viewable(self.probe, self.pid))
        check([w["id"] for w in shown] == [self.main["id"]], f"the same main window shown ({how}): {shown}")

    def main_still_hidden(self, how):
        # What the click could have done is done by now: a later request was answered after it.
        time.sleep(0.5)
        check(not viewable(self.probe, self.pid), f"the main window stayed hidden ({how})")

    def menu_opened(self, how):
        return wait_for(f"the tray menu open ({how})", lambda: menus(self.probe, self.pid))[0]

    def close_menu(self):
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_for("the tray menu closed", lambda: not menus(self.probe, self.pid))


# ---------------------------------------------------------------- case: status-notifier

def case_status_notifier(args):
    watcher = WatcherStandIn()
    program = Program(args.binary)
    try:
        sender, path = registration(watcher, "the program's item")
        item = Item(sender, path)
        check(item.pid() == program.process.pid, "the item belongs to the program")
        for name, expected in (("Category", "ApplicationStatus"), ("Id", "tovra-maps-main"), ("Status", "Active"),
                               ("ItemIsMenu", False)):
            value = item.get(name)
            check(value == expected, f"{name}: {value!r}")
        check(str(item.get("ToolTip")[2]) == "Tovra Maps", f"tooltip: {item.get('ToolTip')!r}")
        check(len(item.get("IconPixmap")) == 1, "the icon's picture goes with the item")
        check([label for _, label in item.menu_items()] == ["Open Tovra Maps", "Quit Tovra Maps"],
              f"menu items: {item.menu_items()}")

        screen = Screen(args.probe, program.process.pid)
        screen.hide_main()
        # The middle click (secondary activation) never shows the window; the menu request opens
        # the menu and nothing else.
        item.call("SecondaryActivate", 0, 0)
        item.get("Status")
        screen.main_still_hidden("middle click")
        item.call("ContextMenu", 0, 0)
        screen.menu_opened("the host asks for the menu")
        check(not viewable(args.probe, program.process.pid), "the menu request shows no window")
        screen.close_menu()
        # The primary click is the left click: the main window comes back.
        item.call("Activate", 0, 0)
        screen.main_shown("left click on the tray icon")

        # The watcher restarts: the item registers again with the new one, and still works.
        watcher.stop()
        watcher = WatcherStandIn()
        check(registration(watcher, "the item again after the watcher's restart") == (sender, path),
              "the same item registers again")
        screen.hide_main()
        item.call("Activate", 0, 0)
        screen.main_shown("left click after the watcher's restart")

        # The menu's quit item ends the program with status 0.
        item.click_menu("Quit Tovra Maps")
        status = program.process.wait(timeout=DEADLINE)
        check(status == 0, f"exit status after quit: {status}")
    except BaseException:
        sys.stderr.write(program.output())
        raise
    finally:
        if program.process.poll() is None:
            program.process.kill()
            program.process.wait()
        watcher.stop()


# ---------------------------------------------------------------- case: pages

def case_pages(args):
    watcher = WatcherStandIn()
    driver = Driver(args.binary)
    session = None
    try:
        session = driver.open_session(with_api=True)
        sender, path = registration(watcher, "the program's item")
        item = Item(sender, path)
        screen = Screen(args.probe, item.pid())

        def invoke(command, arguments):
            answer = session.execute_async_script(ASYNC_INVOKE, command, arguments)
            check("ok" in answer, f"{command}: {answer}")
            return answer["ok"]

        def heard(what, predicate):
            return watcher.expect(what, lambda e: e.get("sender") == sender and e.get("path") == path and predicate(e))

        rid = invoke("plugin:tray|get_by_id", {"id": "main"})
        invoke("plugin:tray|set_tooltip", {"rid": rid, "tooltip": "Tovra Maps: 2 alerts"})
        heard("NewToolTip", lambda e: e.get("signal") == "NewToolTip")
        check(str(item.get("ToolTip")[2]) == "Tovra Maps: 2 alerts", f"tooltip: {item.get('ToolTip')!r}")

        # A 24 x 24 picture, red with a blue first pixel: the host gets it as ARGB pixels.
        rgba = [255, 0, 0, 255] * (24 * 24)
        rgba[0:4] = [0, 0, 255, 255]
        invoke("plugin:tray|set_icon", {"rid": rid, "icon": {"rgba": rgba, "width": 24, "height": 24}})
        heard("NewIcon", lambda e: e.get("signal") == "NewIcon")
        width, height, argb = item.get("IconPixmap")[0]
        check((int(width), int(height)) == (24, 24), f"picture size {width} x {height}")
        check([int(b) for b in argb[0:8]] == [255, 0, 0, 255, 255, 255, 0, 0], f"ARGB pixels: {list(argb[0:8])}")

        # The left-click setting, both ways: on, the item is a menu and a left click opens it.
        screen.hide_main()
        invoke("plugin:tray|set_show_menu_on_left_click", {"rid": rid, "onLeft": True})
        heard("ItemIsMenu changed", lambda e: "ItemIsMenu" in e.get("changed", []))
        check(item.get("ItemIsMenu") is not None and bool(item.get("ItemIsMenu")), "the item is a menu")
        item.call("Activate", 0, 0)
        screen.menu_opened("left click with the menu on the left click")
        check(not viewable(args.probe, screen.pid), "the left click opened the menu, not the window")
        screen.close_menu()
        # Off again: the left click shows the main window.
        invoke("plugin:tray|set_show_menu_on_left_click", {"rid": rid, "onLeft": False})
        heard("ItemIsMenu changed back", lambda e: "ItemIsMenu" in e.get("changed", []))
        check(not bool(item.get("ItemIsMenu")), "the item is no menu")
        item.call("Activate", 0, 0)
        screen.main_shown("left click with the menu off the left click")
    except BaseException:
        sys.stderr.write(driver.output())
        raise
    finally:
        quit_quietly(session)
        driver.stop()
        watcher.stop()


# ---------------------------------------------------------------- case: xembed

def case_xembed(args):
    program = Program(args.binary, {"TOVRA_LOG": "warn"})
    tray = None
    try:
        pid = program.process.pid
        screen = Screen(args.probe, pid)
        # Neither a watcher nor a tray: said once, and the program runs on.
        wait_for("the no-tray line", lambda: NO_TRAY_LINE in program.output())
        check(program.process.poll() is None, "the program runs on without a tray")

        # A tray arrives; the icon docks in it.
        tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Docked at 1 x 1 pixel first, then at its size in the tray.
        icon = wait_for("the tray icon docked", lambda: [w for w in embedded(args.probe, pid)
                                                         if w["width"] >= 16 and w["height"] >= 16])[0]

        def click(button):
            x, y = icon["x"] + icon["width"] // 2, icon["y"] + icon["height"] // 2
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], check=True)

        screen.hide_main()
        click(1)
        screen.main_shown("left click on the docked icon")

        # The middle click shows nothing; the right click after it opens the menu, and by then the
        # middle click has long been handled.
        screen.hide_main()
        click(2)
        click(3)
        menu = screen.menu_opened("right click")
        check(not viewable(args.probe, pid), "neither the middle nor the right click showed the window")
        screen.close_menu()
        screen.main_still_hidden("middle and right click")

        # The menu's second item, clicked for real, quits with status 0.
        click(3)
        menu = screen.menu_opened("right click for quitting")
        subprocess.run(["xdotool", "mousemove", str(menu["x"] + menu["width"] // 2),
                        str(menu["y"] + menu["height"] * 3 // 4), "click", "1"], check=True)
        status = program.process.wait(timeout=DEADLINE)
        check(status == 0, f"exit status after quit: {status}")
        check(program.output().count(NO_TRAY_LINE) == 1, f"the no-tray line once: {program.output()}")
    except BaseException:
        sys.stderr.write(program.output())
        raise
    finally:
        if program.process.poll() is None:
            program.process.kill()
            program.process.wait()
        if tray is not None:
            tray.terminate()
            tray.wait()


CASES = {"status-notifier": case_status_notifier, "pages": case_pages, "xembed": case_xembed}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if not args.inner:
        return run_outer(__file__, [args.case, "--binary", args.binary, "--probe", args.probe],
                         prefix="tovra-e2e-tray-")
    CASES[args.case](args)
    print(f"tray {args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
