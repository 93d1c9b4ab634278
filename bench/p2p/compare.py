#!/usr/bin/env python3
"""Peer-server benchmarks on loopback, each against the strongest reference measured the same way
in the same run, in interleaved rounds; each row gives the ratio of every pair of rounds
(ours / reference) as min/median/max, and the load average is printed before and after.

1. /health under wrk (requests per second): the peer server (in tovra-invoke) against nginx
   serving a static file of the same body size with the same headers.
2. One 100 MiB transfer in 1 MiB JSON chunks (seconds from the first data byte to the
   acknowledgement): the peer server against a Python `websockets` server that does the same
   work per message (parse the JSON, keep the chunk's text, count it, acknowledge the last).
   Both get the very same bytes from one client that sends ready-made masked frames over a
   plain socket, so the client costs next to nothing and the same on both sides.

    compare.py --invoke build/tovra-invoke [--rounds 5] [--seconds 5] [--markdown FILE]

--markdown appends one Markdown table row per measure to FILE (the format of bench/run-all.sh).
Needs wrk, nginx (nginx-light) and python3-websockets.
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import wsraw

NGINX_CONF = """worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server_tokens off;
  server {{
    listen 127.0.0.1:{port};
    location = /health {{
      default_type application/json;
      add_header Access-Control-Allow-Origin *;
      alias {dir}/health.json;
    }}
  }}
}}
"""

TOTAL = 100 << 20
CHUNK = 1 << 20
KEY = "bench-key"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spread(values, digits=2):
    return (f"min {min(values):.{digits}f}  median {statistics.median(values):.{digits}f}  "
            f"max {max(values):.{digits}f}")


def load_average():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def wrk(url, seconds, connections=64):
    # The peer server answers once and closes, so both sides are asked to close after each answer.
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "-H", "Connection: close", url],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise RuntimeError(out)


class Peer:
    """The program's command table in tovra-invoke, holding the peer server."""

    def __init__(self, invoke, home):
        env = dict(os.environ, XDG_DATA_HOME=home)
        self.proc = subprocess.Popen([invoke, "--no-setup"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)

    def call(self, cmd, **args):
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = json.loads(self.proc.stdout.readline())
            if "ok" in line:
                return line["ok"]
            if "err" in line:
                raise RuntimeError(line["err"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


# ---- the reference server: Python websockets doing the same work per message ----

async def reference_session(ws):
    authenticated = False
    pieces, size = [], 0
    async for message in ws:
        if not isinstance(message, str):
            continue
        try:
            m = json.loads(message)
        except ValueError:
            continue
        if not isinstance(m, dict):
            continue
        kind, transfer = m.get("type"), m.get("transferId", "unknown")
        payload = m.get("payload")
        if kind == "auth":
            key = payload.get("sessionKey") if isinstance(payload, dict) else None
            authenticated = authenticated or key == KEY
            await ws.send(json.dumps({"transferId": transfer, "type": "auth_ack"}, separators=(",", ":")))
        elif kind == "data" and authenticated and isinstance(payload, dict):
            chunk = payload.get("chunk")
            if isinstance(chunk, str):
                pieces.append(chunk)
                size += len(chunk)
            if payload.get("isLast") is True:
                pieces, size = [], 0
                await ws.send(json.dumps({"transferId": transfer, "type": "data_ack"}, separators=(",", ":")))


def serve_reference(port):
    import websockets

    async def main():
        async with websockets.serve(reference_session, "127.0.0.1", port, max_size=64 << 20, compression=None):
            print("ready", flush=True)
            await asyncio.Future()

    asyncio.run(main())


# ---- the client: ready-made masked frames over a plain socket ----

def transfer(port, frames):
    sock, pending = wsraw.open_session(port)
    with sock:
        sock.sendall(frames["auth"])
        assert json.loads(wsraw.read_text(sock, pending))["type"] == "auth_ack"
        started = time.perf_counter()
        for _ in range(TOTAL // CHUNK - 1):
            sock.sendall(frames["chunk"])
        sock.sendall(frames["last"])
        answer = json.loads(wsraw.read_text(sock, pending))
        seconds = time.perf_counter() - started
        assert answer["type"] == "data_ack", answer
        # A clean close, so that neither server reports a dropped connection.
        sock.sendall(frames["close"])
        return seconds


def build_frames():
    piece = "x" * CHUNK
    message = lambda last: json.dumps({"type": "data", "transferId": "big",
                                       "payload": {"chunk": piece, "isLast": last}})
    return {"auth": wsraw.masked_frame(json.dumps({"type": "auth", "transferId": "big", "payload": {"sessionKey": KEY}})),
            "chunk": wsraw.masked_frame(message(False)), "last": wsraw.masked_frame(message(True)),
            "close": wsraw.masked_frame(b"\x03\xe8", opcode=8)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--invoke")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--markdown", help="append the rows of bench/run-all.sh to this file")
    parser.add_argument("--serve-reference", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_reference:
        return serve_reference(args.serve_reference)
    if not args.invoke:
        parser.error("--invoke is required")
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run scripts/setup.sh --bench")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    load_before = "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())
    rows = []
    print(f"before: {load_average()}, {os.cpu_count()} cores")
    work = tempfile.mkdtemp(prefix="tovra-p2p-bench-")
    peer = Peer(args.invoke, work)
    nginx = reference = None
    try:
        started = peer.call("start_p2p_server", options={"deviceId": "bench-device", "deviceName": "Bench"})
        port = started["port"]
        peer.call("get_p2p_qr_pairing_data", options={"sessionKey": KEY, "expiresInSeconds": 3600})
        body = json.dumps({"status": "ok", "deviceId": "bench-device"}, separators=(",", ":"))
        with open(os.path.join(work, "health.json"), "w") as f:
            f.write(body)
        nginx_port = free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=work, port=nginx_port))
        nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", os.path.join(work, "nginx.conf"),
                                  "-p", work], stderr=subprocess.DEVNULL)
        reference_port = free_port()
        reference = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-reference",
                                      str(reference_port)], stdout=subprocess.PIPE, text=True)
        assert reference.stdout.readline().strip() == "ready"
        time.sleep(0.5)

        ours, theirs = [], []
        for _ in range(args.rounds):
            ours.append(wrk(f"http://127.0.0.1:{port}/health", args.seconds))
            theirs.append(wrk(f"http://127.0.0.1:{nginx_port}/health", args.seconds))
        rate_ratios = [o / t for o, t in zip(ours, theirs)]
        print(f"\n/health, requests per second, {args.rounds} interleaved rounds of {args.seconds} s")
        print(f"  peer server: {spread(ours, 0)}")
        print(f"  nginx:       {spread(theirs, 0)}")
        print(f"  rate ratio peer/nginx per pair: {spread(rate_ratios)}")
        rows.append(("peer server /health (wrk, 64 connections) vs nginx serving the same body",
                     f"{statistics.median(ours):.0f} req/s", f"{statistics.median(theirs):.0f} req/s", rate_ratios,
                     "rate", None))

        frames = build_frames()
        transfer(port, frames)  # warm both sides once
        transfer(reference_port, frames)
        ours, theirs = [], []
        for _ in range(args.rounds):
            ours.append(transfer(port, frames))
            theirs.append(transfer(reference_port, frames))
        time_ratios = [o / t for o, t in zip(ours, theirs)]
        mib = TOTAL / (1 << 20)
        print(f"\n100 MiB transfer in 1 MiB JSON chunks, seconds, {args.rounds} interleaved rounds")
        print(f"  peer server:              {spread(ours)}  ({spread([mib / s for s in ours], 0)} MiB/s)")
        print(f"  Python websockets server: {spread(theirs)}  ({spread([mib / s for s in theirs], 0)} MiB/s)")
        print(f"  time ratio peer/Python per pair: {spread(time_ratios)}")
        rows.append(("peer transfer, 100 MiB in 1 MiB JSON chunks, vs a Python websockets server doing the same work",
                     f"{statistics.median(ours):.3f} s ({mib / statistics.median(ours):.0f} MiB/s)",
                     f"{statistics.median(theirs):.3f} s", time_ratios, "time", 0.5))
    finally:
        for proc in (nginx, reference):
            if proc:
                proc.terminate()
                proc.wait()
        peer.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"\nafter: {load_average()}")
    if args.markdown:
        load_after = "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())
        with open(args.markdown, "a") as f:
            for label, ours_text, theirs_text, ratios, kind, goal in rows:
                med = statistics.median(ratios)
                met = "—" if goal is None else ("yes" if med <= goal else "no")
                f.write(f"| {label} | {ours_text} | {theirs_text} | {min(ratios):.2f}/{med:.2f}/{max(ratios):.2f} ({kind}) | "
                        f"{'time ≤ ' + format(goal, '.1f') if goal else '—'} | {met} | {load_before} / {load_after} |\n")


if __name__ == "__main__":
    main()
