#!/usr/bin/env python3
"""The reference of the map benchmark: the interface's map (the same code, style, fonts and
archive) alone in a page of the smallest WebKitGTK program (bare-map), over a loopback HTTP
server, under its own Xvfb and D-Bus session. Each round starts the program afresh and takes:

  exec to map idle        from starting the program until the map has drawn fully (as
                          map_bench.py's "start to first full render" for our program);
  creation to map idle    from creating the map in the page until then (as map_bench.py's
                          "creation to first full render").

The program keeps its cache folder across rounds, as on a desktop; the first round only warms it.
Prints min / median / max and the load average before and after; --markdown appends rows.

  cmake --build build --target bare-map
  python3 bench/interface/bare_map_bench.py --bare build/bench/interface/bare-map [--rounds 7]
"""
import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "standin"))
from harness import run_outer  # noqa: E402

TYPES = {".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
         ".ttf": "font/ttf", ".json": "application/json"}


def serve(root):
    """A loopback HTTP server for `root` with byte ranges and content types; answers its origin."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = os.path.normpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            kind = TYPES.get(os.path.splitext(path)[1], "application/octet-stream")
            ranged = self.headers.get("Range", "")
            if ranged.startswith("bytes="):
                first, _, last = ranged[6:].partition("-")
                first, last = int(first), min(int(last or len(body) - 1), len(body) - 1)
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
                body = body[first:last + 1]
            else:
                self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_port}"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def spread(values):
    return f"min {min(values):.0f} / median {statistics.median(values):.0f} / max {max(values):.0f}"


def inner(args):
    import fixtures

    page = os.path.join(HERE, "out", "bare")
    if not os.path.exists(os.path.join(page, "index.html")):
        sys.exit("build the reference page first (see the top of this file)")
    work = tempfile.mkdtemp(prefix="tovra-bare-map-")
    load_before = load_average()
    try:
        # The archive of map_bench.py: the grid's features over a 0.2-degree box, zoom 0 to 16.
        ways = fixtures.read_grid(os.path.join(fixtures.FIXTURES, "grid.osm"))
        box = {"west": -77.13, "south": 38.80, "east": -76.93, "north": 39.00}
        count = fixtures.make_map(os.path.join(work, "bench.pmtiles"), ways, box, 0, 16)
        shutil.copytree(page, os.path.join(work, "bare"))
        shutil.copytree(os.path.join(ROOT, "frontend", "out", "fonts"), os.path.join(work, "fonts"))
        server, origin = serve(work)
        bounds = json.dumps([box["west"], box["south"], box["east"], box["north"]])
        url = f"{origin}/bare/index.html?archive={origin}/bench.pmtiles&bounds={bounds}"
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"))
        print(f"archive: {count} tiles, {os.path.getsize(os.path.join(work, 'bench.pmtiles'))} bytes", flush=True)
        exec_to_idle, creation_to_idle = [], []
        for i in range(args.rounds + 1):
            for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
                env[var] = os.path.join(work, f"round{i}", var.lower())
            began = time.monotonic()
            out = subprocess.run([args.bare, url], env=env, capture_output=True, text=True, timeout=120).stdout
            elapsed = (time.monotonic() - began) * 1000
            line = next((l for l in out.splitlines() if l.startswith("{")), None)
            if line is None:
                sys.exit(f"the reference program reported nothing: {out[-300:]}")
            report = json.loads(line)
            if i == 0:
                continue  # warms the cache
            # From the outside, as map_bench.py times our program (the program's own clock starts
            # a little later, in its main).
            exec_to_idle.append(elapsed)
            creation_to_idle.append(report["page"]["creation_to_idle_ms"])
        server.shutdown()
        load_after = load_average()
        print(f"{args.rounds} starts of bare-map; load average {load_before} before, {load_after} after")
        print(f"exec to map idle (ms): {spread(exec_to_idle)}")
        print(f"creation to map idle (ms): {spread(creation_to_idle)}")
        if args.markdown:
            with open(args.markdown, "a") as f:
                for label, values in (("exec to map idle", exec_to_idle), ("map creation to idle", creation_to_idle)):
                    f.write(f"| map reference: {label}, bare WebKitGTK page, same style and archive | — | "
                            f"{statistics.median(values):.0f} ms | — | (reference only) | — | {load_before} / {load_after} |\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--markdown")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    return run_outer(__file__, ["--bare", os.path.abspath(args.bare), "--rounds", str(args.rounds)]
                     + (["--markdown", os.path.abspath(args.markdown)] if args.markdown else []),
                     prefix="tovra-bench-", root_variable="TOVRA_BENCH_ROOT")


if __name__ == "__main__":
    sys.exit(main())
