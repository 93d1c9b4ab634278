#!/usr/bin/env python3
"""Ranged fetches as a page sees them: the program's own page in its real window fetching
`http://localfile.localhost/...` (the local file protocol), against nginx on loopback serving the
same file to a page of its own origin in the same web view (the same engine), both driven through
WebKitWebDriver. Each round runs both sides alternately, with the same ranges, one fetch at a time
(`cache: "no-store"`, so neither side is served from a cache); the ratio is our rate / nginx's rate
per round, reported as min / median / max.

  python3 bench/localfile/page_bench.py --binary build/tovra-maps [--rounds 7] [--count-16k 400] [--count-1m 60]

The program must be a build with test automation (-DTOVRA_TESTS=ON). Needs Xvfb, dbus-run-session,
WebKitWebDriver, python3-selenium and nginx (`bash scripts/setup.sh --bench` installs nginx-light).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import Driver, free_port, listening, quit_quietly, run_outer, wait_for  # noqa: E402

FILE_SIZE = 64 << 20
SIZES = {"16 KiB": 16 << 10, "1 MiB": 1 << 20}

FETCH_LOOP = """
const done = arguments[arguments.length - 1];
const [url, size, offsets] = [arguments[0], arguments[1], arguments[2]];
(async () => {
  const start = performance.now();
  for (const first of offsets) {
    const r = await fetch(url, {headers: {Range: `bytes=${first}-${first + size - 1}`}, cache: "no-store"});
    const body = await r.arrayBuffer();
    if (r.status !== 206 || body.byteLength !== size) throw new Error(`status ${r.status}, ${body.byteLength} bytes`);
  }
  done({ms: performance.now() - start});
})().catch(e => done({error: String(e)}));
"""

NGINX_CONF = """
worker_processes 1;
user root;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fastcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  types {{ text/html html; application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{port};
    root {serve};
  }}
}}
"""


def spread(values, digits=2):
    return f"min {min(values):.{digits}f}, median {statistics.median(values):.{digits}f}, max {max(values):.{digits}f}"


def inner(args):
    work = os.environ["TOVRA_BENCH_ROOT"]
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "tovra-maps", "map-tiles")
    serve = os.path.join(work, "serve")
    os.makedirs(data_dir)
    os.makedirs(serve)
    with open(os.path.join(data_dir, "bench.bin"), "wb") as f:
        f.write(random.Random(7).randbytes(FILE_SIZE))
    os.link(os.path.join(data_dir, "bench.bin"), os.path.join(serve, "bench.bin"))  # the very same file
    with open(os.path.join(serve, "bench.html"), "w") as f:
        f.write("<!doctype html><title>nginx bench</title><p>nginx</p>")

    nginx_port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=work, port=nginx_port, serve=serve))
    nginx = subprocess.Popen([args.nginx, "-p", work, "-c", conf, "-e", os.path.join(work, "nginx-error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = Driver(args.binary, keep_log=False, timeout=120)
    session = None
    try:
        wait_for("nginx", lambda: listening(nginx_port))
        session = driver.open_session(script_timeout=600, what="the main window's page")
        own_page = session.current_url

        sides = {
            "ours": (own_page, "http://localfile.localhost/map-tiles/bench.bin"),
            "nginx": (f"http://127.0.0.1:{nginx_port}/bench.html", f"http://127.0.0.1:{nginx_port}/bench.bin"),
        }

        def rate(side, size, count, rng):
            page, url = sides[side]
            if session.current_url != page:
                session.get(page)
            offsets = [rng.randrange(0, FILE_SIZE - size) for _ in range(count)]
            result = session.execute_async_script(FETCH_LOOP, url, size, offsets)
            if "error" in result:
                raise RuntimeError(f"{side}, {size} bytes: {result['error']}")
            return count / (result["ms"] / 1000.0)

        counts = {"16 KiB": args.count_16k, "1 MiB": args.count_1m}
        rates = {(label, side): [] for label in SIZES for side in sides}
        for round_index in range(args.rounds + 1):  # round 0 only warms up
            for label, size in SIZES.items():
                order = ["ours", "nginx"] if round_index % 2 == 0 else ["nginx", "ours"]
                for side in order:
                    # Both sides read the same ranges in a round.
                    r = rate(side, size, counts[label], random.Random(round_index * 1000 + size))
                    if round_index:
                        rates[(label, side)].append(r)
            print(f"round {round_index} done", file=sys.stderr, flush=True)

        print(f"ranged fetches from a page, sequential, {args.rounds} rounds (fetches per second)")
        for label in SIZES:
            ours, ref = rates[(label, "ours")], rates[(label, "nginx")]
            ratios = [o / n for o, n in zip(ours, ref)]
            print(f"{label}: localfile {spread(ours, 0)}; nginx {spread(ref, 0)}; ratio localfile/nginx {spread(ratios)}")
    finally:
        quit_quietly(session)
        driver.stop()
        nginx.terminate()
        nginx.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count-16k", type=int, default=400)
    parser.add_argument("--count-1m", type=int, default=60)
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    if not os.access(args.nginx, os.X_OK):
        sys.exit("nginx is not installed: run `bash scripts/setup.sh --bench`")
    # Debian's python3-selenium belongs to the system's Python.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    return run_outer(__file__, ["--binary", os.path.abspath(args.binary), "--rounds", str(args.rounds),
                                "--count-16k", str(args.count_16k), "--count-1m", str(args.count_1m),
                                "--nginx", args.nginx],
                     prefix="tovra-bench-", root_variable="TOVRA_BENCH_ROOT", python=python)


if __name__ == "__main__":
    sys.exit(main())
