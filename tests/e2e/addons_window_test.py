#!/usr/bin/env python3
"""Real-window test of the add-on commands that the interface uses, called from the main page:
HTTP fetch through the allow list (a loopback HTTPS server with a certificate authority of the
test's own; the program trusts it only because the test build is told to), the key-value store
and start at login. Runs under its own Xvfb display and D-Bus session like real_window_test.py.
"""
import argparse
import http.server
import os
import ssl
import stat
import subprocess
import sys
import tempfile
import threading

from harness import Driver, check, make_pki, quit_quietly, run_outer, wait_for

HTTP_FETCH = """
const done = arguments[arguments.length - 1];
window.__TOVRA__.http.fetch(arguments[0], arguments[1] || {})
  .then(async r => done({status: r.status, url: r.url, text: await r.text(), type: r.headers.get('content-type')}),
        e => done({error: String(e)}));
"""

STORE = """
const done = arguments[arguments.length - 1];
(async () => {
  const store = await window.__TOVRA__.store.load('tovra-cache.json', {autoSave: true});
  await store.set('auth', {token: 'e2e-token'});
  await store.save();
  const again = await window.__TOVRA__.store.getStore('tovra-cache.json');
  return {value: await again.get('auth'), keys: await store.keys(), missing: await store.get('nothing')};
})().then(v => done({ok: v}), e => done({error: String(e)}));
"""

AUTOSTART = """
const done = arguments[arguments.length - 1];
(async () => {
  const a = window.__TOVRA__.autostart;
  await a.disable();
  const off = await a.isEnabled();
  await a.enable();
  return {off, on: await a.isEnabled()};
})().then(v => done({ok: v}), e => done({error: String(e)}));
"""

MENU = """
const done = arguments[arguments.length - 1];
(async () => {
  const m = window.__TOVRA__.menu.call, t = window.__TOVRA__.tray.call;
  const [rid, id] = await m('new', {kind: 'Menu', options: {id: 'e2e-bar', items: [
    {id: 'e2e-file', text: 'File', items: [{id: 'e2e-open', text: 'Open'}, {item: 'Separator'}, {item: 'Quit'}]},
    {id: 'e2e-help', text: 'Help'}]}});
  const previous = await m('set_as_window_menu', {rid, kind: 'Menu'});
  const texts = [];
  for (const [r, k] of await m('items', {rid, kind: 'Menu'})) texts.push(await m('text', {rid: r, kind: k}));
  const file = await m('get', {rid, kind: 'Menu', id: 'e2e-file'});
  const fileTexts = [];
  for (const [r, k] of await m('items', {rid: file[0], kind: file[1]})) fileTexts.push(await m('text', {rid: r, kind: k}));
  let y = 0;
  for (let i = 0; i < 40 && y <= 0; i++) {
    await new Promise(r => setTimeout(r, 50));
    y = (await window.__TOVRA__.webview.position()).y;
  }
  const main = await t('get_by_id', {id: 'main'});
  let removed = 'removed';
  try { await t('remove_by_id', {id: 'main'}); } catch (e) { removed = String(e); }
  let mac = 'answered';
  try { await m('set_as_help_menu_for_nsapp', {rid}); } catch (e) { mac = String(e); }
  return {id, previous, texts, fileTexts, below: y > 0, main: typeof main, removed, mac};
})().then(v => done({ok: v}), e => done({error: String(e)}));
"""


def run_inner(args):
    root = os.environ["TOVRA_E2E_ROOT"]
    ca, cert, key = make_pki(tempfile.mkdtemp(dir=root), ["tovra-maps.example", "*.tovra-maps.example", "evil.example"])
    hosts = []

    class Service(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hosts.append(self.headers.get("Host"))
            if self.path == "/hello":
                body = b'{"hello": "from the service"}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif self.path == "/moved":
                self.send_response(302)
                self.send_header("Location", "https://www.tovra-maps.example/hello")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path == "/away":
                self.send_response(302)
                self.send_header("Location", "https://evil.example/hello")
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        def log_message(self, *a):
            pass

    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    service.socket = context.wrap_socket(service.socket, server_side=True)
    threading.Thread(target=service.serve_forever, daemon=True).start()

    driver = Driver(args.binary, env={"TOVRA_TEST_HTTP_CONNECT_TO": f"::127.0.0.1:{service.server_port}",
                                      "TOVRA_TEST_HTTP_CA_FILE": ca})
    session = None
    try:
        session = driver.open_session()
        wait_for("the page's API object", lambda: session.execute_script("return !!(window.__TOVRA__ && window.__TOVRA__.http)"))

        # HTTP fetch through the native side, for allowed hosts only, redirects checked hop by hop.
        answer = session.execute_async_script(HTTP_FETCH, "https://tovra-maps.example/hello")
        check(answer == {"status": 200, "url": "https://tovra-maps.example/hello",
                         "text": '{"hello": "from the service"}', "type": "application/json"}, f"http fetch: {answer}")
        moved = session.execute_async_script(HTTP_FETCH, "https://tovra-maps.example/moved")
        check(moved.get("status") == 200 and moved.get("url") == "https://www.tovra-maps.example/hello",
              f"redirect inside the allow list: {moved}")
        away = session.execute_async_script(HTTP_FETCH, "https://tovra-maps.example/away")
        check("url not allowed on the configured scope: https://evil.example/hello" in away.get("error", ""),
              f"redirect out of the allow list: {away}")
        refused = session.execute_async_script(HTTP_FETCH, "https://evil.example/hello")
        check("url not allowed on the configured scope" in refused.get("error", ""), f"a host outside: {refused}")
        check("evil.example" not in hosts, f"the service saw a refused host: {hosts}")

        # The store file, kept private.
        stored = session.execute_async_script(STORE)
        check(stored == {"ok": {"value": {"token": "e2e-token"}, "keys": ["auth"], "missing": None}}
              or stored.get("ok", {}).get("value") == {"token": "e2e-token"}, f"store: {stored}")
        path = os.path.join(os.environ["XDG_DATA_HOME"], "tovra-maps", "tovra-cache.json")
        check(os.path.exists(path), "the store file exists")
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"store file mode {oct(os.stat(path).st_mode)}")

        # Window queries about the page's own window.
        title = session.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all([window.__TOVRA__.window.title(), window.__TOVRA__.window.getAll(),"
            " window.__TOVRA__.core.invoke('plugin:window|is_resizable', {label: 'splashscreen'})])"
            ".then(v => done({ok: v}), e => done({error: String(e)}));")
        check(title == {"ok": ["Tovra Maps", ["main", "splashscreen"], False]}, f"window queries: {title}")
        created = session.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TOVRA__.core.invoke('plugin:window|create', {}).then(v => done({ok: v}), e => done({error: String(e)}));")
        check(created == {"error": "Command plugin:window|create not allowed by ACL"}, f"window create: {created}")

        # A menu built by the page becomes the window's menu bar, above the page, which keeps
        # working; the program's own tray icon can be found but not removed.
        menus = session.execute_async_script(MENU)
        ok = menus.get("ok", {})
        check(ok.get("id") == "e2e-bar" and ok.get("previous") is None and ok.get("texts") == ["File", "Help"]
              and ok.get("fileTexts") == ["Open", "", "Quit Tovra Maps"], f"window menu: {menus}")
        check(ok.get("below") is True, f"the page sits below the menu bar: {menus}")
        check(ok.get("main") == "number" and "cannot be removed" in ok.get("removed", ""), f"main tray icon: {menus}")
        check("exists only on macOS" in ok.get("mac", ""), f"macOS-only menu command: {menus}")
        check(session.execute_script("return 1 + 1") == 2, "the page answers below its menu bar")

        # Events sent to one window reach that window's pages only.
        targeted = session.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const api = window.__TOVRA__, heard = [];"
            "api.event.listen('e2e-targeted', e => heard.push(e.payload)).then(async () => {"
            "  await api.event.emitTo('splashscreen', 'e2e-targeted', 'for the splash');"
            "  await api.event.emitTo({kind: 'Window', label: 'main'}, 'e2e-targeted', 'for main');"
            "  await api.event.emitTo({kind: 'App'}, 'e2e-targeted', 'for the native side');"
            "  await api.event.emit('e2e-targeted', 'for everyone');"
            "  setTimeout(() => done({heard}), 500);"
            "}).catch(e => done({error: String(e)}));")
        check(targeted == {"heard": ["for main", "for everyone"]}, f"targeted events: {targeted}")

        # A message dialog, answered with the keyboard.
        session.execute_script(
            "window.__dialogAnswer = null;"
            "window.__TOVRA__.dialog.message('Ready to go?', {title: 'E2E dialog', buttons: 'YesNo'})"
            ".then(v => { window.__dialogAnswer = {ok: v}; }, e => { window.__dialogAnswer = {error: String(e)}; });")

        def answer_dialog():
            found = subprocess.run(["xdotool", "search", "--name", "E2E dialog"], capture_output=True, text=True)
            ids = found.stdout.split()
            if not ids:
                return False
            subprocess.run(["xdotool", "windowfocus", "--sync", ids[0]], capture_output=True)
            subprocess.run(["xdotool", "key", "--window", ids[0], "Escape"], capture_output=True)
            return True
        wait_for("the message dialog", answer_dialog)
        dialog = wait_for("the dialog's answer", lambda: session.execute_script("return window.__dialogAnswer"))
        check(dialog == {"ok": "No"}, f"message dialog closed with Escape: {dialog}")

        # Start at login, switched from the page.
        switched = session.execute_async_script(AUTOSTART)
        check(switched == {"ok": {"off": False, "on": True}}, f"autostart: {switched}")
        entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "tovra-maps.desktop")
        check(os.path.exists(entry), "the autostart entry exists")
    except BaseException:
        sys.stderr.write(driver.output())
        raise
    finally:
        quit_quietly(session)
        driver.stop()
        service.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if not args.inner:
        return run_outer(__file__, ["--binary", args.binary], prefix="tovra-e2e-addons-")
    run_inner(args)
    print("addons: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
