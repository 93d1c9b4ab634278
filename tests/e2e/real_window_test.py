#!/usr/bin/env python3
"""Real-window tests of the desktop program.

The script starts its own Xvfb display and D-Bus session, with temporary data, configuration and
run-time folders, then runs one case inside them:
  windows  the splash and main windows seen from outside (X11), close requests, a second launch,
           quitting through the tray menu's D-Bus menu;
  pages    from inside the main window's page (WebKitWebDriver): local files by HEAD and ranges,
           the content security policy, command answers, and no commands for local-file pages.
"""
import argparse
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

from harness import DEADLINE, Driver, check, end_program, free_port, quit_quietly, run_outer, wait_for


# ---------------------------------------------------------------- helpers inside the session

class Program:
    def __init__(self, binary, extra_env=None):
        env = dict(os.environ)
        env.update(extra_env or {})
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([binary], env=env, stdout=self.log, stderr=self.log)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def windows_of(probe, pid):
    out = subprocess.run([probe, "list", str(pid)], capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def viewable(probe, pid):
    return [w for w in windows_of(probe, pid) if w["viewable"] and w["title"] == "Tovra Maps"]


def dbus(*args):
    return subprocess.run(["gdbus", "call", "--session"] + list(args), capture_output=True, text=True)


class TrayOverDbus:
    """The tray icon as a status notifier host sees it: the item and its dbusmenu."""

    def __init__(self, pid):
        names = dbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.ListNames").stdout
        for name in re.findall(r"'(:[0-9.]+)'", names):
            owner = dbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                         "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
            if re.search(rf"\b{pid}\b", owner):
                break
        else:
            raise AssertionError("the program has no connection on the session bus")
        self.name = name
        tree = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", "/",
                               "--recurse", "--only-properties"], capture_output=True, text=True).stdout
        menus = [path for path in re.findall(r"node (/\S+)", tree) if path.endswith("/Menu")]
        check(len(menus) == 1, f"one dbusmenu object exported by the tray icon: {tree!r}")
        self.menu = menus[0]
        reply = dbus("--dest", name, "--object-path", self.menu, "--method", "com.canonical.dbusmenu.GetLayout",
                     "--", "0", "-1", "[]")
        layout = reply.stdout or reply.stderr
        self.items = re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)
        check([label for _, label in self.items] == ["Open Tovra Maps", "Quit Tovra Maps"],
              f"tray menu items: {self.items!r} in {layout!r}")

    def click(self, label):
        item = [item for item, text in self.items if text == label][0]
        result = dbus("--dest", self.name, "--object-path", self.menu, "--method", "com.canonical.dbusmenu.Event",
                      item, "clicked", "<int32 0>", "0")
        check(result.returncode == 0, f"menu event failed: {result.stderr}")


# ---------------------------------------------------------------- case: windows

def case_windows(args):
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "tovra-maps")
    # Either variable would open WebKit's unauthenticated inspector listener; the program drops both.
    inspector_ports = [free_port(), free_port()]
    program = Program(args.binary, {"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector_ports[0]}",
                                    "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector_ports[1]}"})
    pid = program.process.pid
    try:
        first = wait_for("a visible window", lambda: viewable(args.probe, pid))
        check(len(first) == 1, f"exactly one window visible at start: {first}")
        splash = first[0]
        check((splash["width"], splash["height"]) == (1280, 720), f"splash size: {splash}")
        check(not splash["decorated"], f"splash is undecorated: {splash}")
        check((splash["x"], splash["y"]) == ((1920 - 1280) // 2, (1080 - 720) // 2), f"splash centred: {splash}")

        def main_alone():
            shown = viewable(args.probe, pid)
            return shown if len(shown) == 1 and shown[0]["height"] == 800 else None
        main = wait_for("the main window shown and the splash hidden", main_alone)[0]
        check((main["width"], main["height"]) == (1280, 800), f"main size: {main}")
        check(main["decorated"], f"main is decorated: {main}")
        check((main["x"], main["y"]) == ((1920 - 1280) // 2, (1080 - 800) // 2), f"main centred: {main}")

        # Both windows share one web process; the hidden splash keeps none of its own alive.
        pages = web_processes(pid)
        check(len(pages) == 1, f"one web process for both windows: {pages}")

        for port in inspector_ports:
            with socket.socket() as probe:
                check(probe.connect_ex(("127.0.0.1", port)) != 0, f"an inspector listens on port {port}")

        # Set-up ran: folders, the user database, and start at login switched on once with its marker.
        for folder in ("routing-tiles", "address-data", "map-tiles", "offline-styles", "poi-data"):
            check(os.path.isdir(os.path.join(data_dir, folder)), f"folder {folder} created")
        check(os.path.isfile(os.path.join(data_dir, "tovra_data.db")), "the user database opened")
        marker = os.path.join(data_dir, ".autostart-initialized")
        check(os.path.isfile(marker) and os.path.getsize(marker) == 0, "empty start-at-login marker")
        entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "tovra-maps.desktop")
        with open(entry) as f:
            text = f.read()
        check(re.search(r"^Exec=.* --minimized$", text, re.M), f"autostart entry: {text!r}")

        tray = TrayOverDbus(pid)

        def close_main():
            # A close request hides the window; the program lives on.
            subprocess.run([args.probe, "close", str(main["id"])], check=True)
            wait_for("the main window hidden", lambda: not viewable(args.probe, pid))
            check(program.process.poll() is None, "the program still runs with every window hidden")
            check(any(w["id"] == main["id"] for w in windows_of(args.probe, pid)), "the main window still exists")

        def shown_again(how):
            shown = wait_for(f"the main window shown again ({how})", lambda: viewable(args.probe, pid))
            check([w["id"] for w in shown] == [main["id"]], f"the same main window shown ({how}): {shown}")

        close_main()
        tray.click("Open Tovra Maps")
        shown_again("Open Tovra Maps")

        # A second launch hands over to the first one, which shows its main window.
        close_main()
        second = subprocess.run([args.binary], capture_output=True, timeout=DEADLINE)
        check(second.returncode == 0, f"second launch exit status {second.returncode}: {second.stderr!r}")
        shown_again("second launch")

        # Quitting from the tray menu ends the process with status 0.
        tray.click("Quit Tovra Maps")
        status = program.process.wait(timeout=DEADLINE)
        check(status == 0, f"exit status after quit: {status}")
    except BaseException:
        sys.stderr.write(program.output())
        raise
    finally:
        if program.process.poll() is None:
            program.process.kill()
            program.process.wait()


# ---------------------------------------------------------------- case: pages

ASYNC_FETCH = """
const done = arguments[arguments.length - 1];
const [url, init] = [arguments[0], arguments[1]];
fetch(url, init).then(async r => done({status: r.status, length: r.headers.get('Content-Length'),
    ranges: r.headers.get('Accept-Ranges'), body: Array.from(new Uint8Array(await r.arrayBuffer()))}),
  e => done({error: String(e)}));
"""

ASYNC_INVOKE = """
const done = arguments[arguments.length - 1];
if (!window.__TOVRA__) { done({missing: true}); return; }
window.__TOVRA__.core.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));
"""

ASYNC_BLOCKED = """
const done = arguments[arguments.length - 1];
let violation = null;
document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
fetch(arguments[0]).then(r => done({status: r.status, violation}),
                         e => setTimeout(() => done({error: String(e), violation}), 200));
"""


STREAM_START = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(r => {
  window.__tovraBody = r.arrayBuffer().then(b => ({length: b.byteLength}), e => ({error: String(e)}));
  done({status: r.status, length: r.headers.get('Content-Length')});
}, e => done({error: String(e)}));
"""

STREAM_END = """
const done = arguments[arguments.length - 1];
window.__tovraBody.then(done);
"""

# Straight to the message channel, past the page scripts: with no key, with a made-up one, and
# with the placeholder the scripts are written with. None may get an answer, not even an error.
DIRECT_POST = """
const done = arguments[arguments.length - 1];
const channel = window.webkit.messageHandlers.tovra;
const messages = [JSON.stringify({cmd: 'get_app_version', args: {}}),
                  JSON.stringify({cmd: 'get_app_version', args: {}, key: '0123456789abcdef0123456789abcdef'}),
                  JSON.stringify({cmd: 'get_app_version', args: {}, key: '__TOVRA_INVOKE_KEY__'}),
                  'not json at all'];
const settled = [];
messages.forEach((m, i) => channel.postMessage(m).then(v => settled.push([i, 'ok', v]),
                                                        e => settled.push([i, 'error', String(e)])));
setTimeout(() => done({settled}), 3000);
"""

EVENT_ROUND_TRIP = """
const done = arguments[arguments.length - 1];
let calls = 0, first = null;
window.__TOVRA__.event.listen('probe-event', e => { calls++; first = first || e; }).then(unlisten => {
  window.__TOVRA_INTERNALS__.emit('probe-event', {n: 1});
  unlisten();
  window.__TOVRA_INTERNALS__.emit('probe-event', {n: 2});
  setTimeout(() => done({event: first.event, payload: first.payload, after_unlisten: calls}), 50);
});
"""


NATIVE_EVENT = """
const done = arguments[arguments.length - 1];
const api = window.__TOVRA__;
const heard = name => e => done({event: name, payload: e.payload});
Promise.all([api.event.listen('download-progress', heard('download-progress')),
             api.event.listen('download-error', heard('download-error'))])
  .then(() => api.core.invoke('download_region', {regionId: 'e2e', dataType: 'map', url: arguments[0],
                                                   expectedChecksum: '00'}))
  .catch(e => done({err: String(e)}));
"""


def web_processes(pid):
    """The WebKit web processes started by the program (its direct children)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def case_pages(args):
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "tovra-maps")
    os.makedirs(os.path.join(data_dir, "map-tiles"), exist_ok=True)
    sample = bytes((i * 7 + 3) % 256 for i in range(1000))
    with open(os.path.join(data_dir, "map-tiles", "a b.bin"), "wb") as f:
        f.write(sample)
    with open(os.path.join(data_dir, "probe.html"), "w") as f:
        f.write("<!doctype html><title>probe</title><p>downloaded page</p>")

    hits = []

    class Outside(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()

        def log_message(self, *a):
            pass
    outside = http.server.HTTPServer(("127.0.0.1", 0), Outside)
    threading.Thread(target=outside.serve_forever, daemon=True).start()

    driver = Driver(args.binary)
    session = None
    try:
        session = driver.open_session(with_api=True)

        # Commands from an own page: an answer, and an error text as the rejection.
        check(session.execute_async_script(ASYNC_INVOKE, "get_app_version", {}) == {"ok": "1.2.1"},
              "get_app_version from the main page")
        check(session.execute_async_script(ASYNC_INVOKE, "no_such_command", {}) ==
              {"err": "Command no_such_command not found"}, "an unknown command's error text")
        check(session.execute_async_script(ASYNC_INVOKE, "plugin:autostart|is_enabled", {}) == {"ok": True},
              "the start-at-login add-on (switched on by the set-up step)")

        # Only the page scripts, which carry this run's invoke key, reach the native side.
        direct = session.execute_async_script(DIRECT_POST)
        check(direct == {"settled": []}, f"messages without the invoke key were answered: {direct}")
        wait_for("the dropped messages in the log",
                 lambda: driver.output().count("without this run's invoke key was dropped") >= 4)
        check(session.execute_async_script(ASYNC_INVOKE, "get_app_version", {}) == {"ok": "1.2.1"},
              "the page scripts still reach the native side")

        # Local files, in both address forms.
        head = session.execute_async_script(ASYNC_FETCH, "http://localfile.localhost/map-tiles/a%20b.bin",
                                            {"method": "HEAD"})
        check(head.get("status") == 200 and head.get("length") == "1000" and head.get("body") == [],
              f"HEAD: {head}")
        ranged = session.execute_async_script(ASYNC_FETCH, "http://localfile.localhost/map-tiles/a%20b.bin",
                                              {"headers": {"Range": "bytes=0-99"}})
        check(ranged.get("status") == 206 and ranged.get("length") == "100" and bytes(ranged["body"]) == sample[:100],
              f"ranged GET: {ranged}")
        tail = session.execute_async_script(ASYNC_FETCH, "http://localfile.localhost/map-tiles/a%20b.bin",
                                            {"headers": {"Range": "bytes=990-2000"}})
        check(tail.get("status") == 206 and bytes(tail["body"]) == sample[990:], f"range past the end: {tail}")
        missing = session.execute_async_script(ASYNC_FETCH, "http://localfile.localhost/map-tiles/none.bin", {})
        check(missing.get("status") == 404, f"missing file: {missing}")
        # The policy names only the http://localfile.localhost form.
        direct = session.execute_async_script(ASYNC_BLOCKED, "localfile://localhost/map-tiles/a%20b.bin")
        check("error" in direct and direct.get("violation") == "connect-src", f"localfile:// fetch: {direct}")

        # A body whose file shrinks while it is sent fails the load instead of padding the answer.
        big = os.path.join(data_dir, "map-tiles", "big.bin")
        with open(big, "wb") as f:
            f.truncate(256 * 1024 * 1024)
        started = session.execute_async_script(STREAM_START, "http://localfile.localhost/map-tiles/big.bin")
        check(started == {"status": 200, "length": str(256 * 1024 * 1024)}, f"large file: {started}")
        os.truncate(big, 1024 * 1024)
        finished = session.execute_async_script(STREAM_END)
        check("error" in finished, f"a body cut short must fail the load: {finished}")

        # Events reach the page's listeners through the page-side emit function.
        heard = session.execute_async_script(EVENT_ROUND_TRIP)
        check(heard == {"event": "probe-event", "payload": {"n": 1}, "after_unlisten": 1}, f"events: {heard}")

        # Web storage is kept for the next start.
        session.execute_script("localStorage.setItem('tovra-e2e', 'kept')")

        # A host outside connect-src is refused by the web view; the request never leaves.
        blocked = session.execute_async_script(ASYNC_BLOCKED, f"http://127.0.0.1:{outside.server_port}/probe")
        check("error" in blocked and blocked.get("violation") == "connect-src", f"outside fetch: {blocked}")
        check(hits == [], f"the outside host was reached: {hits}")

        # An event sent by the native side (a region pack download from the loopback host, which the
        # program itself may reach) arrives at the page's listener.
        heard = session.execute_async_script(NATIVE_EVENT, f"http://127.0.0.1:{outside.server_port}/pack.bin")
        payload = heard.get("payload") or {}
        check("e2e" in str(payload.get("region_id", payload.get("download_id", ""))), f"native event: {heard}")
        wait_for("the program to fetch the pack", lambda: hits == ["/pack.bin"])

        # A page read through localfile is data: no command reaches the program from it.
        for address in ("http://localfile.localhost/probe.html", "localfile://localhost/probe.html"):
            session.get(address)
            wait_for("the downloaded page", lambda: "downloaded page" in session.page_source)
            for command in ("get_app_version", "plugin:autostart|disable"):
                answer = session.execute_async_script(ASYNC_INVOKE, command, {})
                check(answer == {"err": f"Command {command} not allowed by ACL"},
                      f"{command} from {address}: {answer}")
        entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "tovra-maps.desktop")
        check(os.path.exists(entry), "the refused disable left the start-at-login entry in place")

        # Ending the session ends the program; the next start finds the page's web storage.
        end_program(session, args.binary)
        session = driver.open_session(what="the main page after a restart")
        kept = session.execute_script("return localStorage.getItem('tovra-e2e')")
        check(kept == "kept", f"web storage after a restart: {kept!r}")
    except BaseException:
        sys.stderr.write(driver.output())
        raise
    finally:
        quit_quietly(session)
        driver.stop()
        outside.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["windows", "pages"])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if not args.inner:
        return run_outer(__file__, [args.case, "--binary", args.binary, "--probe", args.probe])
    {"windows": case_windows, "pages": case_pages}[args.case](args)
    print(f"{args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
