#!/usr/bin/env python3
"""Real-window test of disaster alerts: the running program sends a desktop notification.

The script starts its own Xvfb display and D-Bus session with temporary data, configuration and
run-time folders. Inside the session it runs a small notification server (the freedesktop
org.freedesktop.Notifications interface, advertising body markup) and a loopback stand-in for the
maker's event service, registers one map region in alerts.db, and starts the program through
WebKitWebDriver so that a listener in its main page hears the "disaster-alert" events:
  - a first, quiet cycle, then a new event: exactly one notification (body escaped for the
    markup-reading server) and one "disaster-alert";
  - a restart over the same data: the events already announced stay quiet, a new one is announced.
"""
import argparse
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import threading

from harness import Driver, check, end_program, quit_quietly, run_outer, wait_for


# ---------------------------------------------------------------- the notification server

def run_notification_server(record_path):
    """org.freedesktop.Notifications on the session bus; each Notify call becomes a JSON line."""
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    interface = "org.freedesktop.Notifications"

    class Server(dbus.service.Object):
        next_id = 1

        @dbus.service.method(interface, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body", "body-markup"]

        @dbus.service.method(interface, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
            with open(record_path, "a", encoding="utf-8") as out:
                out.write(json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body),
                                      "actions": [str(a) for a in actions]}) + "\n")
            Server.next_id += 1
            return dbus.UInt32(Server.next_id - 1)

        @dbus.service.method(interface, in_signature="u", out_signature="")
        def CloseNotification(self, notification_id):
            pass

        @dbus.service.method(interface, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("tovra-test-notifications", "tovra", "1", "1.2")

    name = dbus.service.BusName(interface, bus, do_not_queue=True)
    server = Server(bus, "/org/freedesktop/Notifications")
    with open(record_path + ".ready", "w"):
        pass
    GLib.MainLoop().run()
    del server, name


# ---------------------------------------------------------------- the stand-in event service

class EventService:
    """Answers /api/v1/events/recent with the events the test sets; records every request."""

    def __init__(self):
        self.events = []
        self.requests = []
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with service.lock:
                    service.requests.append(self.path)
                    events = list(service.events)
                if self.path.startswith("/api/v1/events/recent?"):
                    body = json.dumps({"events": events, "total_count": len(events)}).encode()
                    self.send_response(200)
                else:
                    body = b"{}"
                    self.send_response(404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def origin(self):
        return f"http://127.0.0.1:{self.server.server_port}"

    def set_events(self, events):
        with self.lock:
            self.events = list(events)

    def event_requests(self):
        with self.lock:
            return [p for p in self.requests if p.startswith("/api/v1/events/recent?")]


def disaster_event(event_id, title, description, magnitude):
    return {"id": event_id, "event_type": "earthquake", "title": title, "description": description,
            "severity": 4, "latitude": 37.2, "longitude": -121.9, "magnitude": magnitude, "source": "USGS",
            "event_time": "2026-03-01T10:00:00Z", "created_at": "2026-03-01T10:01:00Z"}


def prepare_alerts_db(data_dir):
    """One registered region and a one-second interval, written the way the program stores them."""
    os.makedirs(data_dir, exist_ok=True)
    db = sqlite3.connect(os.path.join(data_dir, "alerts.db"))
    db.executescript("""
        CREATE TABLE IF NOT EXISTS downloaded_maps (tile_code TEXT PRIMARY KEY, name TEXT NOT NULL,
            north REAL NOT NULL, south REAL NOT NULL, east REAL NOT NULL, west REAL NOT NULL,
            downloaded_at TEXT NOT NULL);
        CREATE TABLE IF NOT EXISTS alert_settings (id INTEGER PRIMARY KEY CHECK (id = 1),
            settings_json TEXT NOT NULL);
    """)
    db.execute("INSERT INTO downloaded_maps VALUES ('us-ca', 'California', 42, 32.5, -114, -124.5, datetime('now'))")
    settings = {"enabled": True, "poll_interval_secs": 1, "min_severity": 2, "event_types": ["earthquake"],
                "notify_all": False, "play_sound": True}
    db.execute("INSERT INTO alert_settings VALUES (1, ?)", (json.dumps(settings, separators=(",", ":")),))
    db.commit()
    db.close()


LISTEN = """
const done = arguments[arguments.length - 1];
window.__alerts = [];
window.__TOVRA__.event.listen('disaster-alert', e => window.__alerts.push(e.payload))
  .then(() => done(true), e => done(String(e)));
"""


def run_inner(args):
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "tovra-maps")
    prepare_alerts_db(data_dir)
    record = os.path.join(os.environ["XDG_RUNTIME_DIR"], "notifications.jsonl")
    notifications = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--notification-server", record])
    service = EventService()

    def shown():
        """The notifications recorded so far; a line the server is still writing is not one yet."""
        try:
            with open(record, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        except FileNotFoundError:
            return []

    driver = Driver(args.binary, {"TOVRA_TEST_SERVICE_ORIGIN": service.origin(), "TOVRA_LOG": "info"})
    session = None
    try:
        wait_for("the notification server", lambda: os.path.exists(record + ".ready"))
        driver.wait_ready()

        def open_session():
            s = driver.open_session(with_api=True)
            check(s.execute_async_script(LISTEN) is True, "listening for disaster-alert")
            return s

        def heard():
            return session.execute_script("return window.__alerts")

        # First run: the delayed start begins polling; its first answer is quiet.
        session = open_session()
        wait_for("two polling cycles", lambda: len(service.event_requests()) >= 2)
        first = service.event_requests()[0]
        check(first == "/api/v1/events/recent?bbox=-124.5,32.5,-114,42&limit=50&types=earthquake",
              f"event request: {first}")
        check(shown() == [] and heard() == [], "a quiet cycle announces nothing")

        # The first disaster after the quiet cycle is announced once.
        quake = disaster_event("ev-1", "Near San Jose", "Shaking <b>strong</b> & long", 6.1)
        service.set_events([quake])
        wait_for("the notification", lambda: shown())
        asked = len(service.event_requests())
        wait_for("three more cycles", lambda: len(service.event_requests()) >= asked + 3)
        got = shown()
        check(len(got) == 1, f"exactly one notification: {got}")
        check(got[0]["app_name"] == "Tovra Maps", f"application name: {got[0]}")
        check(got[0]["summary"] == "\U0001F30D Earthquake Alert - M6.1", f"title: {got[0]}")
        check(got[0]["body"] == "Shaking &lt;b&gt;strong&lt;/b&gt; &amp; long",
              f"the server reads markup, so the body is escaped: {got[0]}")
        payloads = heard()
        check(len(payloads) == 1, f"exactly one disaster-alert: {payloads}")
        check(payloads[0]["event"] == quake, f"the event in the payload: {payloads[0]}")
        check(payloads[0]["notification_title"] == got[0]["summary"], f"payload title: {payloads[0]}")
        check(payloads[0]["notification_body"] == "Shaking <b>strong</b> & long", f"payload body: {payloads[0]}")

        # A restart: the announced event stays quiet, a new one is announced.
        end_program(session, args.binary)
        second = disaster_event("ev-2", "Near Fresno", None, None)
        session = open_session()
        asked = len(service.event_requests())
        service.set_events([quake, second])
        wait_for("the second notification", lambda: len(shown()) >= 2)
        wait_for("three cycles after the restart", lambda: len(service.event_requests()) >= asked + 3)
        got = shown()
        check(len(got) == 2, f"one more notification after the restart: {got}")
        check(got[1]["summary"] == "\U0001F30D Earthquake Alert - M0.0" and got[1]["body"] == "Severity: 4/5 - USGS",
              f"the new event's notification: {got[1]}")
        payloads = heard()
        check([p["event"]["id"] for p in payloads] == ["ev-2"], f"only the new event after the restart: {payloads}")
    except BaseException:
        sys.stderr.write(driver.output())
        raise
    finally:
        quit_quietly(session)
        driver.stop()
        notifications.terminate()
        notifications.wait()
        service.server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--notification-server")
    args = parser.parse_args()
    if args.notification_server:
        run_notification_server(args.notification_server)
        return 0
    if not args.inner:
        return run_outer(__file__, ["--binary", args.binary], prefix="tovra-alerts-e2e-",
                         drop=("TOVRA_TEST_SERVICE_ORIGIN",))
    run_inner(args)
    print("alert notification: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
