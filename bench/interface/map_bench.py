#!/usr/bin/env python3
"""Map benchmarks in the real main window (own Xvfb and D-Bus, WebKitWebDriver), by hand:

  cmake --build build --target tovra-maps   # a build with TOVRA_TEST_AUTOMATION (the default for tests)
  (cd frontend && npx vite build --config ../bench/interface/vite.config.mjs)
  python3 bench/interface/map_bench.py --binary build/tovra-maps [--rounds 5]

1. Start to first full render: program start (WebDriver session) until the dashboard's map is idle
   with one region installed, over several restarts.
2. The same engine and the same map code (bench/interface/page, opened through localfile) over one
   archive, interleaved
   round by round: read through localfile, and served by a loopback HTTP server. Each round times
   map creation to its first full render and counts the tiles read per second while the camera
   jumps through a fixed list of views.
Prints min/median/max of each figure.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "standin"))
from harness import Driver, end_program, quit_quietly, run_outer, wait_for  # noqa: E402

ROUND = """
const done = arguments[arguments.length - 1];
window.runRound(arguments[0], arguments[1], arguments[2]).then(done, e => done({err: String(e)}));
"""


def spread(values):
    return f"min {min(values):.1f} / median {statistics.median(values):.1f} / max {max(values):.1f}"


def bench(args):
    import fixtures
    from server import StandIn

    page = os.path.join(HERE, "out", "bench")
    if not os.path.exists(os.path.join(page, "index.html")):
        sys.exit("build the benchmark page first (see the top of this file)")
    serve_root = tempfile.mkdtemp(prefix="tovra-bench-")
    standin = StandIn(serve_root).start()

    # A larger archive than the tests': the grid's features over a 0.2-degree box, zoom 0 to 16.
    ways = fixtures.read_grid(os.path.join(fixtures.FIXTURES, "grid.osm"))
    box = {"west": -77.13, "south": 38.80, "east": -76.93, "north": 39.00}
    archive = os.path.join(serve_root, "bench.pmtiles")
    count = fixtures.make_map(archive, ways, box, 0, 16)
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "tovra-maps")
    os.makedirs(os.path.join(data_dir, "map-tiles"), exist_ok=True)
    shutil.copyfile(archive, os.path.join(data_dir, "map-tiles", "bench.pmtiles"))
    # The program's window opens no outside page, so the benchmark page is read through localfile;
    # from there it may reach the loopback server too (no policy applies to data pages).
    shutil.copytree(page, os.path.join(data_dir, "bench"))
    shutil.copytree(os.path.join(ROOT, "frontend", "out", "fonts"), os.path.join(data_dir, "fonts"))
    print(f"archive: {count} tiles, {os.path.getsize(archive)} bytes")

    drivers = []
    session = None
    try:
        def start():
            """A fresh driver and program: the clock runs from launching the program."""
            drivers.append(Driver(args.binary, replace=False, keep_log=False))
            drivers[-1].wait_ready(interval=0.02)
            began = time.monotonic()
            return drivers[-1].open_session(script_timeout=300, interval=0.02), began

        def stop(s):
            end_program(s, args.binary, "the program to end")
            drivers.pop().stop()
            time.sleep(1)  # the session bus lets go of the program's single-instance name

        # 1. Start to first full render of the dashboard, region installed.
        session, _ = start()
        origin = session.current_url.rsplit("/", 1)[0]
        now = int(time.time() * 1000)
        record = {"id": "map-bench", "code": "bench", "name": "Bench", "region": "bench",
                  "bounds": box, "sizeBytes": os.path.getsize(archive), "downloadDate": now, "lastUsed": now,
                  "isActive": True, "userId": None}
        session.execute_async_script("const d = arguments[arguments.length - 1];"
                                     "window.__TOVRA__.core.invoke('storage_add_map_tile', {dataJson: arguments[0]})"
                                     ".then(d, d)", json.dumps(record))
        startup = []
        for _ in range(0 if args.no_restarts else args.rounds):
            stop(session)
            session, began = start()
            session.get(origin + "/dashboard/")
            wait_for("the map", lambda: session.execute_script("return document.body.dataset.mapState") == "idle",
                     interval=0.02)
            startup.append((time.monotonic() - began) * 1000)
        if startup:
            print(f"start to first full render (ms, {args.rounds} starts): {spread(startup)}")

        # 2. Interleaved rounds: localfile, then loopback HTTP, same page, same engine.
        session.get("http://localfile.localhost/bench/index.html")
        try:
            wait_for("the benchmark page", lambda: session.title == "Map benchmark ready")
        except AssertionError:
            print("at", session.current_url, session.title, session.page_source[:300],
                  session.execute_script("return typeof window.runRound"))
            raise
        bounds = [box["west"] + 0.08, box["south"] + 0.08, box["east"] - 0.08, box["north"] - 0.08]
        cameras = [{"center": [box["west"] + 0.02 + 0.016 * i, box["south"] + 0.02 + 0.016 * ((i * 7) % 10)],
                    "zoom": 13 + (i % 4)} for i in range(10)]
        sources = {"localfile": "http://localfile.localhost/map-tiles/bench.pmtiles",
                   "loopback HTTP": standin.base + "/bench.pmtiles"}
        figures = {name: {"first": [], "rate": []} for name in sources}
        for _ in range(args.rounds):
            for name, url in sources.items():
                result = session.execute_async_script(ROUND, url, bounds, cameras)
                if "err" in result:
                    raise RuntimeError(f"{name}: {result['err']}")
                figures[name]["first"].append(result["firstRenderMs"])
                figures[name]["rate"].append(result["tilesPerSecond"])
        for name in sources:
            print(f"{name:>13}: creation to first full render (ms) {spread(figures[name]['first'])}")
            print(f"{name:>13}: tiles per second while panning {spread(figures[name]['rate'])}")
    finally:
        quit_quietly(session)
        for d in drivers:
            d.stop()
        standin.stop()
        shutil.rmtree(serve_root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-restarts", action="store_true", help="leave out the start-to-render figure")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if not args.inner:
        extra = ["--no-restarts"] if args.no_restarts else []
        return run_outer(__file__, ["--binary", os.path.abspath(args.binary), "--rounds", str(args.rounds)] + extra,
                         prefix="tovra-ui-")
    bench(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
