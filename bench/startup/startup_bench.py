#!/usr/bin/env python3
"""Start-up of the desktop program against the smallest WebKitGTK program showing the same splash
page in the same window (bare-splash), launched alternately under one Xvfb display and D-Bus
session, both timed the same way from outside:

  on screen   from exec until the splash window is viewable;
  painted     from exec until it shows more than one colour (the page has painted);
  web memory  once the splash has handed over to the main window (a few seconds after start):
              the number of web processes and their summed proportional set size (PSS).

Each run has fresh data and configuration folders; each program keeps its own cache folder across
its runs, as on a desktop, and the first pair only warms those caches. Ratios are ours / reference
per pair (time, memory), reported as min / median / max.

  python3 bench/startup/startup_bench.py --binary build/tovra-maps --bare build/bench/startup/bare-splash \\
      --probe build/tests/e2e/x11-probe --page frontend/out/splashscreen.html [--runs 10] [--settle 4]

The probe is built with the tests (-DTOVRA_TESTS=ON), bare-splash with the benchmarks (-DTOVRA_BENCH=ON).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import run_outer  # noqa: E402


def children(pid):
    """Every descendant of pid, read from /proc."""
    parent_of = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parent_of[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    found, frontier = [], [pid]
    while frontier:
        p = frontier.pop()
        kids = [c for c, parent in parent_of.items() if parent == p]
        found += kids
        frontier += kids
    return found


def web_process_memory(pid):
    """(count, summed PSS in MiB) of the web processes under pid."""
    count, pss_kib = 0, 0
    for child in children(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() != "WebKitWebProces":
                    continue
            with open(f"/proc/{child}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss_kib += int(line.split()[1])
            count += 1
        except OSError:
            continue
    return count, pss_kib / 1024.0


def one_run(cmd, probe, root, name, index, settle):
    env = dict(os.environ)
    # Fresh data and settings each run; each program's cache folder is kept like on a desktop.
    for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
        env[var] = os.path.join(root, f"{name}{index}", var.lower())
    env["XDG_CACHE_HOME"] = os.path.join(root, f"cache-{name}")
    start = time.monotonic()
    mapped = painted = None
    process = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while painted is None:
            if time.monotonic() - start > 60:
                raise RuntimeError(f"{name}: the splash page was not painted within 60 s")
            out = subprocess.run([probe, "list", str(process.pid)], capture_output=True, text=True).stdout
            for line in out.splitlines():
                window = json.loads(line)
                if not window["viewable"]:
                    continue
                if mapped is None:
                    mapped = time.monotonic() - start
                colours = subprocess.run([probe, "colours", str(window["id"])], capture_output=True, text=True).stdout
                if colours.strip() and int(colours) > 1:
                    painted = time.monotonic() - start
                    break
            else:
                time.sleep(0.005)
        time.sleep(max(0.0, settle - (time.monotonic() - start)))
        count, pss = web_process_memory(process.pid)
        return mapped, painted, count, pss
    finally:
        process.kill()
        process.wait()


def spread(values, unit, digits=0):
    return (f"min {min(values):.{digits}f}{unit}, median {statistics.median(values):.{digits}f}{unit}, "
            f"max {max(values):.{digits}f}{unit}")


def inner(args):
    root = os.environ["TOVRA_BENCH_ROOT"]
    ours_cmd, bare_cmd = [args.binary], [args.bare, args.page]
    ours, bare = [], []
    for i in range(args.runs + 1):
        # Alternate which side goes first, so neither always follows the other.
        pair = [("ours", ours_cmd, ours), ("bare", bare_cmd, bare)]
        if i % 2:
            pair.reverse()
        for name, cmd, sink in pair:
            result = one_run(cmd, args.probe, root, name, i, args.settle)
            if i > 0:  # the first pair only warms the caches
                sink.append(result)
        print(f"pair {i}: ours {ours[-1] if i else '(warm-up)'} bare {bare[-1] if i else ''}", file=sys.stderr)
    rows = (("exec -> splash window on screen", 0, 1000, " ms"), ("exec -> splash page painted", 1, 1000, " ms"),
            ("web processes' PSS after start", 3, 1, " MiB"))
    print(f"{args.runs} pairs, ours = {args.binary}, reference = {args.bare}")
    for label, k, scale, unit in rows:
        o = [r[k] * scale for r in ours]
        b = [r[k] * scale for r in bare]
        ratios = [x / y for x, y in zip(o, b)]
        print(f"{label}:\n  ours {spread(o, unit)}\n  bare {spread(b, unit)}\n  ratio ours/bare {spread(ratios, '', 2)}")
    print(f"web processes after start: ours {sorted(set(r[2] for r in ours))}, bare {sorted(set(r[2] for r in bare))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--page", required=True, help="the splash page's HTML file, for bare-splash")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=4.0, help="seconds after exec when memory is read")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    # Each run sets its own data, configuration and cache folders inside the session.
    return run_outer(__file__, ["--binary", os.path.abspath(args.binary), "--bare", os.path.abspath(args.bare),
                                "--probe", os.path.abspath(args.probe), "--page", os.path.abspath(args.page),
                                "--runs", str(args.runs), "--settle", str(args.settle)],
                     prefix="tovra-bench-", root_variable="TOVRA_BENCH_ROOT")


if __name__ == "__main__":
    sys.exit(main())
