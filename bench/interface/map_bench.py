#!/usr/bin/env python3
"""The map in the real main window against the same map in a bare WebKitGTK program, both under one
Xvfb display and D-Bus session (WebKitWebDriver drives ours):

  python3 bench/interface/map_bench.py --binary build/tovra-maps [--bare build/bench/interface/bare-map]
      [--rounds 7] [--markdown FILE] [--sources] [--restarts N]

The program needs a build with TOVRA_TEST_AUTOMATION (the default for tests); bare-map is built with
the benchmarks (-DTOVRA_BENCH=ON). The two benchmark pages are built from the front end's packages
when they are missing (vite.config.mjs beside this file).

Click to first drawn map: ours is the map page opened by a click on the navigation's "Map" link,
from the click (the new document's navigation start) until the map is idle (every tile of the view
drawn), as the page marks it ("tovra:map-idle"). The reference is bare-map showing bare/: MapLibre
and PMTiles alone, set up as their documentation does, drawing the style that our map drew (taken
from our map once it is idle: the same layers, overview and fonts), over the same archive, with the
same camera, in a canvas of the same size; its archive, fonts and page come from a loopback HTTP
server. Its clock runs from its own navigation start until the same idle. Rounds alternate which
side goes first; the first pair only warms the caches. Ratios are ours / bare per pair, printed as
min / median / max with the load average, and as Markdown rows (bench/run-all.sh's format).

--sources adds the older comparison: the interface's map code over one archive read through
localfile and from a loopback HTTP server, in our program. --restarts N adds program start to the
first full drawing of the map page, over N restarts.
"""
import argparse
import http.server
import json
import mimetypes
import os
import select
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
from harness import Driver, end_program, quit_quietly, run_outer, wait_for  # noqa: E402


def build_folders(binary):
    """The benchmark's pages (built here, into the build folder) and the front end's output, both
    in the build folder of the program under test: nothing is written into the source tree."""
    build = os.path.dirname(os.path.abspath(binary))
    return os.path.join(build, "bench", "interface", "pages"), os.path.join(build, "src", "main", "frontend-out")

ROUND = """
const done = arguments[arguments.length - 1];
window.runRound(arguments[0], arguments[1], arguments[2]).then(done, e => done({err: String(e)}));
"""

# The map page's own marks, once its map is idle.
OURS_DRAWN = """
if (location.pathname !== '/dashboard/') return null;
const idle = performance.getEntriesByName('tovra:map-idle')[0];
const made = performance.getEntriesByName('tovra:map-create')[0];
return idle ? [idle.startTime, made ? made.startTime : 0] : null;
"""

# What the reference needs of our map: its style (the program's own addresses made plain), the
# camera and the canvas's size.
OURS_MAP = """
const m = window.tovraMap;
const r = m.getCanvas().getBoundingClientRect();
const c = m.getCenter();
return {style: JSON.stringify(m.getStyle()), center: [c.lng, c.lat], zoom: m.getZoom(), bearing: m.getBearing(),
        pitch: m.getPitch(), width: Math.round(r.width), height: Math.round(r.height), origin: location.origin};
"""


def spread(values, digits=1):
    return f"min {min(values):.{digits}f} / median {statistics.median(values):.{digits}f} / max {max(values):.{digits}f}"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def build_pages(out):
    if all(os.path.exists(os.path.join(out, p, "index.html")) for p in ("page", "bare")):
        return
    subprocess.run(["npx", "vite", "build", "--config", os.path.join(HERE, "vite.config.mjs"), "--outDir", out,
                    "--emptyOutDir"], cwd=os.path.join(ROOT, "frontend"), check=True)


class Files:
    """A loopback HTTP server for the reference: files of one folder, with byte ranges, uncached."""

    def __init__(self, root):
        folder = root

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = os.path.normpath(os.path.join(folder, self.path.split("?")[0].lstrip("/")))
                if not path.startswith(folder + os.sep) or not os.path.isfile(path):
                    return self.reply(404, b"not found", "text/plain")
                with open(path, "rb") as f:
                    body = f.read()
                kind = mimetypes.guess_type(path)[0] or "application/octet-stream"
                if path.endswith(".mjs"):
                    kind = "text/javascript"
                wanted = self.headers.get("Range", "")
                if wanted.startswith("bytes="):
                    first, _, last = wanted[6:].partition("-")
                    first, last = int(first), min(int(last or len(body) - 1), len(body) - 1)
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
                    return self.send_body(body[first:last + 1], kind)
                self.send_response(200)
                self.send_body(body, kind)

            def reply(self, status, body, kind):
                self.send_response(status)
                self.send_body(body, kind)

            def send_body(self, body, kind):
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class Bare:
    """bare-map, loading its page once per round."""

    def __init__(self, binary, url):
        self.process = subprocess.Popen([binary, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.line(60)  # "ready"

    def line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise RuntimeError("bare-map said nothing in time")
        text = self.process.stdout.readline()
        if not text:
            raise RuntimeError("bare-map ended")
        return text.strip()

    def round(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()
        words = self.line(180).split()  # drawn MS created MS
        return float(words[1]), float(words[3])

    def stop(self):
        self.process.terminate()
        self.process.wait()


def plain_style(taken, ours_origin, base):
    """Our map's style with our program's addresses replaced by the loopback server's."""
    text = taken["style"].replace("http://localfile.localhost/map-tiles/", base + "/map-tiles/")
    text = text.replace(ours_origin + "/overview/", base + "/overview/")
    style = json.loads(text)
    style.update(center=taken["center"], zoom=taken["zoom"], bearing=taken["bearing"], pitch=taken["pitch"])
    return style


def compare(args, session, origin, serve_root, files):
    """Interleaved rounds: a click to our map page, and the bare page loaded afresh."""
    def click_map_link():
        # Until the main window is on screen (the splash hands over to it) clicks do not reach it.
        from selenium.common.exceptions import WebDriverException
        try:
            session.find_element("css selector", "nav.app-nav a[href='/dashboard/']").click()
            return True
        except WebDriverException:
            return False

    def ours_round():
        session.get(origin + "/maps/")
        wait_for("the region page", lambda: session.execute_script(
            "return location.pathname === '/maps/' && document.readyState === 'complete'"), interval=0.05)
        wait_for("a click on the map link", click_map_link, interval=0.05)
        return wait_for("our map drawn", lambda: session.execute_script(OURS_DRAWN), timeout=180, interval=0.1)

    ours_round()  # the map page once, to take its style and camera
    taken = session.execute_script(OURS_MAP)
    bare_dir = os.path.join(serve_root, "bare")
    with open(os.path.join(bare_dir, "style.json"), "w") as f:
        json.dump(plain_style(taken, origin, files.base), f)
    bare = Bare(args.bare, f"{files.base}/bare/index.html?w={taken['width']}&h={taken['height']}")
    load_before = load_average()
    ours, reference = [], []
    try:
        for i in range(args.rounds + 1):
            sides = [("ours", ours_round), ("bare", bare.round)]
            if i % 2:
                sides.reverse()
            pair = {}
            for name, run in sides:
                pair[name] = run()
            if i > 0:  # the first pair only warms the caches
                ours.append(pair["ours"])
                reference.append(pair["bare"])
            print(f"pair {i}: ours {pair['ours'][0]:.0f} ms, bare {pair['bare'][0]:.0f} ms"
                  f"{'' if i else ' (warm-up)'}", file=sys.stderr, flush=True)
    finally:
        bare.stop()
    load_after = load_average()
    rows = []
    print(f"{args.rounds} pairs; canvas {taken['width']}x{taken['height']}, zoom {taken['zoom']:.2f}; "
          f"load average {load_before} before, {load_after} after")
    for label, k, goal in (("click -> first drawn map (idle)", 0, 1.1), ("navigation -> new Map", 1, None)):
        o = [x[k] for x in ours]
        b = [x[k] for x in reference]
        ratios = [x / y for x, y in zip(o, b) if y > 0]
        print(f"{label}:\n  ours {spread(o)} ms\n  bare {spread(b)} ms"
              + (f"\n  ratio ours/bare {spread(ratios, 2)}" if ratios else ""))
        if ratios:
            med = statistics.median(ratios)
            met = "—" if goal is None else ("yes" if med <= goal else "no")
            rows.append(f"| map: {label} vs a bare WebKitGTK page (same style, archive, camera) | "
                        f"{statistics.median(o):.0f} ms | {statistics.median(b):.0f} ms | "
                        f"{min(ratios):.2f}/{med:.2f}/{max(ratios):.2f} (time) | "
                        f"{'time ≤ ' + format(goal, '.1f') if goal else '—'} | {met} | {load_before} / {load_after} |")
    for row in rows:
        print(row)
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write("\n".join(rows) + "\n")


def sources(args, session, box, data_dir, files, out):
    """The interface's map code over one archive: localfile against loopback HTTP, interleaved."""
    shutil.copytree(out, os.path.join(data_dir, "bench"), dirs_exist_ok=True)
    session.get("http://localfile.localhost/bench/page/index.html")
    wait_for("the benchmark page", lambda: session.title == "Map benchmark ready")
    bounds = [box["west"] + 0.08, box["south"] + 0.08, box["east"] - 0.08, box["north"] - 0.08]
    cameras = [{"center": [box["west"] + 0.02 + 0.016 * i, box["south"] + 0.02 + 0.016 * ((i * 7) % 10)],
                "zoom": 13 + (i % 4)} for i in range(10)]
    urls = {"localfile": "http://localfile.localhost/map-tiles/bench.pmtiles",
            "loopback HTTP": files.base + "/map-tiles/bench.pmtiles"}
    figures = {name: {"first": [], "rate": []} for name in urls}
    for _ in range(args.rounds):
        for name, url in urls.items():
            result = session.execute_async_script(ROUND, url, bounds, cameras)
            if "err" in result:
                raise RuntimeError(f"{name}: {result['err']}")
            figures[name]["first"].append(result["firstRenderMs"])
            figures[name]["rate"].append(result["tilesPerSecond"])
    for name in urls:
        print(f"{name:>13}: creation to first full render (ms) {spread(figures[name]['first'])}")
        print(f"{name:>13}: tiles per second while panning {spread(figures[name]['rate'])}")


def bench(args):
    import fixtures

    out, frontend_out = build_folders(args.binary)
    build_pages(out)
    serve_root = tempfile.mkdtemp(prefix="tovra-bench-")
    files = Files(serve_root)
    # The grid's features over a 0.2-degree box, zoom 0 to 16.
    ways = fixtures.read_grid(os.path.join(fixtures.FIXTURES, "grid.osm"))
    box = {"west": -77.13, "south": 38.80, "east": -76.93, "north": 39.00}
    os.makedirs(os.path.join(serve_root, "map-tiles"))
    archive = os.path.join(serve_root, "map-tiles", "bench.pmtiles")
    count = fixtures.make_map(archive, ways, box, 0, 16)
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "tovra-maps")
    os.makedirs(os.path.join(data_dir, "map-tiles"), exist_ok=True)
    shutil.copyfile(archive, os.path.join(data_dir, "map-tiles", "bench.pmtiles"))
    # The reference's page, with the glyphs and the overview's tiles our map reads.
    shutil.copytree(os.path.join(out, "bare"), os.path.join(serve_root, "bare"))
    shutil.copytree(os.path.join(out, "assets"), os.path.join(serve_root, "assets"))
    for folder in ("glyphs", "overview"):
        shutil.copytree(os.path.join(frontend_out, folder), os.path.join(serve_root, folder))
    print(f"archive: {count} tiles, {os.path.getsize(archive)} bytes")

    drivers = []
    session = None
    try:
        def start():
            drivers.append(Driver(args.binary, replace=False, keep_log=False))
            drivers[-1].wait_ready(interval=0.02)
            began = time.monotonic()
            return drivers[-1].open_session(script_timeout=300, interval=0.02), began

        def stop(s):
            end_program(s, args.binary, "the program to end")
            drivers.pop().stop()
            time.sleep(1)  # the session bus lets go of the program's single-instance name

        session, _ = start()
        origin = session.current_url.rsplit("/", 1)[0]
        now = int(time.time() * 1000)
        record = {"id": "map-bench", "code": "bench", "name": "Bench", "region": "bench",
                  "bounds": box, "sizeBytes": os.path.getsize(archive), "downloadDate": now, "lastUsed": now,
                  "isActive": True, "userId": None}
        session.execute_async_script("const d = arguments[arguments.length - 1];"
                                     "window.__TOVRA__.core.invoke('storage_add_map_tile', {dataJson: arguments[0]})"
                                     ".then(d, d)", json.dumps(record))
        compare(args, session, origin, serve_root, files)

        if args.restarts:
            startup = []
            for _ in range(args.restarts):
                stop(session)
                session, began = start()
                session.get(origin + "/dashboard/")
                wait_for("the map", lambda: session.execute_script("return document.body.dataset.mapState") == "idle",
                         interval=0.02)
                startup.append((time.monotonic() - began) * 1000)
            print(f"program start to first full drawing of the map page (ms, {args.restarts} starts): {spread(startup)}")
        if args.sources:
            sources(args, session, box, data_dir, files, out)
    finally:
        quit_quietly(session)
        for d in drivers:
            d.stop()
        files.stop()
        shutil.rmtree(serve_root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--bare", help="bare-map (default: bench/interface/bare-map beside the program's build)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--markdown", help="append the Markdown table rows to this file")
    parser.add_argument("--sources", action="store_true", help="also localfile against loopback HTTP")
    parser.add_argument("--restarts", type=int, default=0, help="also program start to the map, over N starts")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if not args.inner:
        binary = os.path.abspath(args.binary)
        bare = os.path.abspath(args.bare or os.path.join(os.path.dirname(binary), "bench", "interface", "bare-map"))
        if not os.path.exists(bare):
            sys.exit(f"{bare} is missing: build with -DTOVRA_BENCH=ON (target bare-map)")
        extra = (["--sources"] if args.sources else []) + (["--markdown", os.path.abspath(args.markdown)] if args.markdown else [])
        return run_outer(__file__, ["--binary", binary, "--bare", bare, "--rounds", str(args.rounds),
                                    "--restarts", str(args.restarts)] + extra, prefix="tovra-ui-")
    bench(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
