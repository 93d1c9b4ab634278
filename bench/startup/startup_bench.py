#!/usr/bin/env python3
"""Start-up of the desktop program against the smallest WebKitGTK program showing the same splash
page in the same window (bare-splash), launched alternately under one Xvfb display and D-Bus
session, both timed the same way from outside:

  on screen   from exec until the splash window is viewable;
  painted     from exec until it shows more than one colour (the page has painted);
  memory      once the splash has handed over to the main window (a few seconds after start):
              the summed proportional set size (PSS) of the program and every process it started
              (the UI process, the web and network processes), and the number of web processes.

Each run has fresh data and configuration folders; each program keeps its own cache folder across
its runs, as on a desktop, and the first pair only warms those caches. Ratios are ours / reference
per pair (time, memory), reported as min / median / max, with the load average before and after.

  python3 bench/startup/startup_bench.py --binary build/tovra-maps --bare build/bench/startup/bare-splash \\
      --probe build/tests/e2e/x11-probe --page build/src/main/frontend-out/splashscreen.html [--runs 10] [--settle 4]
      [--markdown FILE]

--markdown appends one Markdown table row per measure to FILE (the format of bench/run-all.sh).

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


def process_tree_memory(pid):
    """(web processes, summed PSS in MiB of pid and all its descendants)."""
    web, pss_kib = 0, 0
    for process in [pid] + children(pid):
        try:
            with open(f"/proc/{process}/comm") as f:
                if f.read().strip() == "WebKitWebProces":
                    web += 1
            with open(f"/proc/{process}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss_kib += int(line.split()[1])
        except OSError:
            continue
    return web, pss_kib / 1024.0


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
        count, pss = process_tree_memory(process.pid)
        return mapped, painted, count, pss
    finally:
        process.kill()
        process.wait()


def spread(values, unit, digits=0):
    return (f"min {min(values):.{digits}f}{unit}, median {statistics.median(values):.{digits}f}{unit}, "
            f"max {max(values):.{digits}f}{unit}")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def inner(args):
    root = os.environ["TOVRA_BENCH_ROOT"]
    load_before = load_average()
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
    load_after = load_average()
    rows = (("exec -> splash window on screen", 0, 1000, " ms", 1.0), ("exec -> splash page painted", 1, 1000, " ms", 1.0),
            ("PSS of the whole process tree after start", 3, 1, " MiB", None))
    print(f"{args.runs} pairs, ours = {args.binary}, reference = {args.bare}; "
          f"load average {load_before} before, {load_after} after")
    markdown = []
    for label, k, scale, unit, goal in rows:
        o = [r[k] * scale for r in ours]
        b = [r[k] * scale for r in bare]
        ratios = [x / y for x, y in zip(o, b)]
        print(f"{label}:\n  ours {spread(o, unit)}\n  bare {spread(b, unit)}\n  ratio ours/bare {spread(ratios, '', 2)}")
        med = statistics.median(ratios)
        met = "—" if goal is None else ("yes" if med <= goal else "no")
        markdown.append(f"| start-up: {label} vs the bare WebKitGTK program | {statistics.median(o):.0f}{unit} | "
                        f"{statistics.median(b):.0f}{unit} | {min(ratios):.2f}/{med:.2f}/{max(ratios):.2f} ({'memory' if unit == ' MiB' else 'time'}) | "
                        f"{'time ≤ ' + format(goal, '.1f') if goal else '—'} | {met} | {load_before} / {load_after} |")
    print(f"web processes after start: ours {sorted(set(r[2] for r in ours))}, bare {sorted(set(r[2] for r in bare))}")
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write("\n".join(markdown) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--page", required=True, help="the splash page's HTML file, for bare-splash")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=4.0, help="seconds after exec when memory is read")
    parser.add_argument("--markdown", help="append a Markdown table row per measure to this file")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    # Each run sets its own data, configuration and cache folders inside the session.
    return run_outer(__file__, ["--binary", os.path.abspath(args.binary), "--bare", os.path.abspath(args.bare),
                                "--probe", os.path.abspath(args.probe), "--page", os.path.abspath(args.page),
                                "--runs", str(args.runs), "--settle", str(args.settle)]
                    + (["--markdown", os.path.abspath(args.markdown)] if args.markdown else []),
                     prefix="tovra-bench-", root_variable="TOVRA_BENCH_ROOT")


if __name__ == "__main__":
    sys.exit(main())
