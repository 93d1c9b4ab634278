#!/usr/bin/env python3
"""Peer-server benchmarks on loopback, each against the strongest reference measured the same way
in the same run, interleaved, reporting min/median/max.

1. /health under wrk: the peer server (in tovra-invoke) against nginx serving a static file of the
   same body size with the same headers.
2. One 100 MiB transfer over WebSocket while 1,000 other sessions keep presenting wrong keys,
   against the same transfer on an idle server.

    compare.py --invoke build/tovra-invoke [--rounds 5] [--seconds 5]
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def summary(values):
    return f"min {min(values):.0f}  median {statistics.median(values):.0f}  max {max(values):.0f}"


def wrk(url, seconds, connections=64):
    # The peer server answers once and closes, so both sides are asked to close after each answer.
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "-H", "Connection: close", url],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise RuntimeError(out)


class Peer:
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


async def transfer(url, key, total, chunk):
    import websockets
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "auth", "transferId": "big", "payload": {"sessionKey": key}}))
        await ws.recv()
        piece = "x" * chunk
        started = time.perf_counter()
        sent = 0
        while sent < total:
            sent += chunk
            await ws.send(json.dumps({"type": "data", "transferId": "big",
                                      "payload": {"chunk": piece, "isLast": sent >= total}}))
        answer = json.loads(await ws.recv())
        assert answer["type"] == "data_ack", answer
        return time.perf_counter() - started


async def pester(url, stop):
    import websockets
    try:
        async with websockets.connect(url, open_timeout=60) as ws:
            while not stop.is_set():
                await ws.send(json.dumps({"type": "auth", "transferId": "bad", "payload": {"sessionKey": "wrong"}}))
                await ws.recv()
                await asyncio.sleep(0.05)
    except Exception:
        pass


async def transfer_under_load(url, key, total, chunk, sessions):
    stop = asyncio.Event()
    pests = [asyncio.create_task(pester(url, stop)) for _ in range(sessions)]
    await asyncio.sleep(2)  # let them connect
    seconds = await transfer(url, key, total, chunk)
    stop.set()
    await asyncio.gather(*pests)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run scripts/setup.sh")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    work = tempfile.mkdtemp(prefix="tovra-p2p-bench-")
    peer = Peer(args.invoke, work)
    nginx = None
    try:
        started = peer.call("start_p2p_server", options={"deviceId": "bench-device", "deviceName": "Bench"})
        port = started["port"]
        body = json.dumps({"status": "ok", "deviceId": "bench-device"}, separators=(",", ":"))
        with open(os.path.join(work, "health.json"), "w") as f:
            f.write(body)
        nginx_port = free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=work, port=nginx_port))
        nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", os.path.join(work, "nginx.conf"),
                                  "-p", work], stderr=subprocess.DEVNULL)
        time.sleep(0.5)

        ours, theirs = [], []
        for _ in range(args.rounds):
            ours.append(wrk(f"http://127.0.0.1:{port}/health", args.seconds))
            theirs.append(wrk(f"http://127.0.0.1:{nginx_port}/health", args.seconds))
        print(f"/health requests per second, {args.rounds} rounds of {args.seconds} s, interleaved")
        print(f"  peer server: {summary(ours)}")
        print(f"  nginx:       {summary(theirs)}")
        print(f"  ratio (peer/nginx, medians): {statistics.median(ours) / statistics.median(theirs):.2f}")

        peer.call("get_p2p_qr_pairing_data", options={"sessionKey": "bench-key"})
        url = f"ws://127.0.0.1:{port}/transfer"
        total, chunk = 100 << 20, 1 << 20
        alone, loaded = [], []
        for _ in range(3):
            alone.append(asyncio.run(transfer(url, "bench-key", total, chunk)))
            loaded.append(asyncio.run(transfer_under_load(url, "bench-key", total, chunk, 1000)))
        print("100 MiB transfer in 1 MiB chunks, seconds, 3 rounds, interleaved")
        print(f"  idle server:                  min {min(alone):.2f}  median {statistics.median(alone):.2f}  max {max(alone):.2f}")
        print(f"  1,000 wrong-key sessions too: min {min(loaded):.2f}  median {statistics.median(loaded):.2f}  max {max(loaded):.2f}")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        peer.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
