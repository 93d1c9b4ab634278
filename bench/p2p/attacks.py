#!/usr/bin/env python3
"""Stress run: the attacks of a hostile-input campaign against the real program (tovra-invoke)
on loopback, all at once for a bounded time, and what a user must still get meanwhile.

Attacks (each from loopback addresses other than 127.0.0.1, and each repeated until the run ends):
  - 4 JSON bombs of 60 MiB ([{},{},...]) sent by sessions that never authenticate;
  - 24 sessions that never authenticate, each holding an unfinished 64 MiB message;
  - 2,048 idle connections (half of them WebSocket sessions after their handshake);
  - an events answer of 20,000 new events from the stand-in alert service, every cycle at first.
Optionally (--keyed-hogs) 24 sessions WITH a valid key hold unfinished 64 MiB messages too.

Meanwhile, from 127.0.0.1: GET /health twice a second, a correctly keyed 8 MiB transfer now and
then, and alert polling stopped and started every two seconds. The program's resident memory is
sampled every 50 ms. Done means: peak RSS under 300 MiB above the idle figure, every /health
answered within 1 s, every keyed transfer acknowledged, every start and stop answered within 1 s.

    attacks.py --invoke build/tovra-invoke [--seconds 30] [--keyed-hogs]
Loopback only; every loop ends with the run.
"""
import argparse
import http.server
import json
import os
import queue
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import wsraw

KEY = "stress-key"
MIB = 1 << 20


# ---- the program under test ----

class Program:
    """tovra-invoke with --concurrent: invocations carry ids, answers come back by id."""

    def __init__(self, invoke, home, origin):
        env = dict(os.environ, XDG_DATA_HOME=home)
        self.proc = subprocess.Popen([invoke, "--concurrent", "--service-origin", origin], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)
        self.lock = threading.Lock()
        self.waiting = {}
        self.next_id = 0
        self.events = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if "event" in message:
                self.events += 1
                continue
            with self.lock:
                slot = self.waiting.pop(message.get("id"), None)
            if slot:
                slot.put(message)

    def call(self, cmd, timeout=30, **args):
        """(answer, seconds); raises on an error answer or no answer in time."""
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            slot = queue.Queue()
            self.waiting[ident] = slot
            started = time.perf_counter()
            self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args, "id": ident}) + "\n")
            self.proc.stdin.flush()
        message = slot.get(timeout=timeout)
        seconds = time.perf_counter() - started
        if "err" in message:
            raise RuntimeError(f"{cmd}: {message['err']}")
        return message["ok"], seconds

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except Exception:
            self.proc.kill()


# ---- the stand-in for the maker's alert service ----

def event_record(ident):
    return {"id": ident, "event_type": "earthquake", "title": f"Event {ident}", "description": "<b>shake</b>\x1b[31m",
            "severity": 3, "latitude": 35.5, "longitude": -120.25, "magnitude": 5.5, "source": "USGS",
            "event_time": "2026-03-01T10:00:00Z", "created_at": "2026-03-01T10:01:00Z"}


class AlertService(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, fresh_answers):
        self.fresh_answers = fresh_answers  # answers whose 20,000 events are all new
        self.served = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), AlertHandler)

    def body(self):
        with self.lock:
            batch = min(self.served, self.fresh_answers - 1)
            self.served += 1
        events = [event_record(f"b{batch}-{i}") for i in range(20000)]
        return json.dumps({"events": events, "total_count": len(events)}).encode()


class AlertHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/api/v1/events/recent"):
            body = self.server.body()
            self.send_response(200)
        else:
            body = b"{}"
            self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # a request abandoned by a stop

    def log_message(self, *args):
        pass


# ---- attackers ----

class Run:
    def __init__(self, seconds):
        self.until = time.monotonic() + seconds
        self.stop = threading.Event()

    def going(self):
        return not self.stop.is_set() and time.monotonic() < self.until


def quietly(fn):
    def wrapper(*args):
        try:
            fn(*args)
        except (OSError, ConnectionError):
            pass
    return wrapper


def bomber(run, port, source, counts):
    """Sends 60 MiB JSON bombs without a key, again and again."""
    piece = b"{}," * (MIB // 3)
    while run.going():
        try:
            sock, _ = wsraw.open_session(port, source=source, timeout=5)
        except (OSError, ConnectionError):
            time.sleep(0.05)
            continue
        with sock:
            total, offset = 60 * MIB, 0
            try:
                sock.sendall(wsraw.frame_head(total) + wsraw.mask(b"[", 0))
                offset = 1
                while offset < total - 1 and run.going():
                    chunk = piece[:min(len(piece), total - 1 - offset)]
                    sock.sendall(wsraw.mask(chunk, offset))
                    offset += len(chunk)
                sock.sendall(wsraw.mask(b"]", offset))
            except (OSError, ConnectionError):
                pass
            counts["bombs"] += 1
        time.sleep(0.02)


def hogs(run, port, sources, count, counts, key=None):
    """Sessions holding an unfinished 64 MiB message, reopened when the server closes them."""
    held = []

    def open_one(i):
        sock, pending = wsraw.open_session(port, source=sources[i % len(sources)], timeout=5)
        if key:
            sock.sendall(wsraw.masked_frame(json.dumps({"type": "auth", "transferId": "h", "payload": {"sessionKey": key}})))
            wsraw.read_text(sock, pending)
        counts["hogs"] += 1
        try:
            sock.sendall(wsraw.frame_head(64 * MIB) + wsraw.mask(b"z" * (8 * MIB)))
        except OSError:
            pass  # closed by the server; select below sees it
        return sock

    while run.going():
        while len(held) < count and run.going():
            try:
                held.append(open_one(len(held)))
            except (OSError, ConnectionError):
                time.sleep(0.05)
        readable, _, _ = select.select(held, [], [], 0.5)
        for sock in readable:  # closed by the server
            held.remove(sock)
            sock.close()
    for sock in held:
        sock.close()


def idlers(run, port, sources, count, counts):
    """Connections that say nothing (half after a WebSocket handshake), reopened when closed."""
    held = []

    def open_one(i):
        source = sources[i % len(sources)]
        if i % 2:
            sock, _ = wsraw.open_session(port, source=source, timeout=5)
        else:
            sock = socket.socket()
            sock.bind((source, 0))
            sock.settimeout(5)
            sock.connect(("127.0.0.1", port))
        counts["idle"] += 1
        return sock

    while run.going():
        opened = 0
        while len(held) < count and run.going() and opened < 256:
            try:
                held.append(open_one(len(held) + counts["idle"]))
            except (OSError, ConnectionError):
                pass
            opened += 1
        for start in range(0, len(held), 512):
            group = held[start:start + 512]
            readable, _, _ = select.select(group, [], [], 0)
            for sock in readable:
                held.remove(sock)
                sock.close()
        time.sleep(0.2)
    for sock in held:
        sock.close()


# ---- what a user must still get ----

def health_probe(run, port, latencies, failures):
    while run.going():
        started = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                answer = b""
                while True:
                    more = sock.recv(4096)
                    if not more:
                        break
                    answer += more
            if not answer.startswith(b"HTTP/1.1 200 OK"):
                failures.append("/health: " + answer[:40].decode(errors="replace"))
            latencies.append(time.perf_counter() - started)
        except OSError as e:
            failures.append(f"/health: {e}")
        time.sleep(0.5)


def keyed_transfers(run, port, seconds, failures):
    chunk = wsraw.masked_frame(json.dumps({"type": "data", "transferId": "k", "payload": {"chunk": "k" * MIB, "isLast": False}}))
    last = wsraw.masked_frame(json.dumps({"type": "data", "transferId": "k", "payload": {"chunk": "k" * MIB, "isLast": True}}))
    auth = wsraw.masked_frame(json.dumps({"type": "auth", "transferId": "k", "payload": {"sessionKey": KEY}}))
    while run.going():
        started = time.perf_counter()
        try:
            sock, pending = wsraw.open_session(port, timeout=30)
            with sock:
                sock.sendall(auth)
                assert json.loads(wsraw.read_text(sock, pending))["type"] == "auth_ack"
                for _ in range(7):
                    sock.sendall(chunk)
                sock.sendall(last)
                answer = json.loads(wsraw.read_text(sock, pending))
                if answer.get("type") != "data_ack":
                    failures.append(f"keyed transfer answered {answer}")
                seconds.append(time.perf_counter() - started)
        except (OSError, ConnectionError, AssertionError) as e:
            failures.append(f"keyed transfer: {e!r}")
        time.sleep(1)


def alert_switching(run, program, latencies, failures):
    while run.going():
        for cmd in ("stop_alert_polling", "start_alert_polling"):
            try:
                _, seconds = program.call(cmd, timeout=60)
                latencies.append(seconds)
            except Exception as e:
                failures.append(f"{cmd}: {e!r}")
        time.sleep(2)


def sample_rss(run, program, samples):
    while run.going():
        samples.append(program.rss_mib())
        time.sleep(0.05)


def spread(values, digits=3):
    if not values:
        return "none"
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
    return (f"min {ordered[0]:.{digits}f}  median {statistics.median(ordered):.{digits}f}  p95 {p95:.{digits}f}  "
            f"max {ordered[-1]:.{digits}f}  ({len(values)} samples)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--keyed-hogs", action="store_true")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
    print("load average {:.2f} {:.2f} {:.2f}, {} cores".format(*os.getloadavg(), os.cpu_count()))

    service = AlertService(fresh_answers=4)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="tovra-attacks-")
    program = Program(args.invoke, home, f"http://127.0.0.1:{service.server_address[1]}")
    threads = []
    run = None
    try:
        port = program.call("start_p2p_server", options={"deviceId": "target", "deviceName": "Target"})[0]["port"]
        program.call("get_p2p_qr_pairing_data", options={"sessionKey": KEY, "expiresInSeconds": 3600})
        program.call("register_map_for_alerts", tileCode="r", name="Region", north=40, south=30, east=-110, west=-125)
        program.call("set_alert_settings", settings={"enabled": True, "poll_interval_secs": 0, "min_severity": 0,
                                                      "event_types": ["earthquake"], "notify_all": False,
                                                      "play_sound": True})
        # Idle: the server has answered and taken a keyed transfer once.
        warm_failures, warm = [], []
        keyed_run = Run(0.1)
        keyed_transfers(keyed_run, port, warm, warm_failures)
        time.sleep(1)
        idle = program.rss_mib()
        print(f"idle RSS {idle:.1f} MiB")

        run = Run(args.seconds)
        counts = {"bombs": 0, "hogs": 0, "idle": 0}
        health, transfers, switches, rss, failures = [], [], [], [], []
        attackers = [f"127.0.0.{i}" for i in range(2, 10)]
        program.call("start_alert_polling")
        jobs = [(sample_rss, run, program, rss), (health_probe, run, port, health, failures),
                (keyed_transfers, run, port, transfers, failures), (alert_switching, run, program, switches, failures),
                (quietly(hogs), run, port, attackers, 24, counts),
                (quietly(idlers), run, port, attackers, 2048, counts)]
        jobs += [(quietly(bomber), run, port, attackers[i], counts) for i in range(4)]
        if args.keyed_hogs:
            jobs.append((quietly(hogs), run, port, ["127.0.0.1"], 24, counts, KEY))
        for job in jobs:
            t = threading.Thread(target=job[0], args=job[1:], daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join(timeout=args.seconds + 90)
        peak = max(rss) if rss else 0.0

        print(f"{args.seconds} s of attacks: {counts['bombs']} bombs sent, {counts['hogs']} unfinished messages "
              f"sent, {counts['idle']} idle connections opened, {service.served} alert answers of 20,000 "
              f"events served, {program.events} events announced")
        print(f"RSS: idle {idle:.1f} MiB, peak {peak:.1f} MiB, peak above idle {peak - idle:.1f} MiB")
        print(f"/health seconds: {spread(health)}")
        print(f"keyed 8 MiB transfer seconds: {spread(transfers)}")
        print(f"alert start/stop answer seconds: {spread(switches)}")
        verdicts = {
            "RSS under 300 MiB above idle": peak - idle < 300,
            "/health within 1 s": bool(health) and max(health) < 1.0,
            "keyed transfers acknowledged": bool(transfers) and not any("keyed" in f for f in failures),
            "alert start/stop within 1 s": bool(switches) and max(switches) < 1.0,
        }
        for failure in failures[:10]:
            print(f"  failure: {failure}")
        for name, ok in verdicts.items():
            print(f"{'PASS' if ok else 'FAIL'}: {name}")
        print("load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
        return 0 if all(verdicts.values()) else 1
    finally:
        if run:
            run.stop.set()
        program.close()
        service.shutdown()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
