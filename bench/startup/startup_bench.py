#!/usr/bin/env python3
"""Start-up time of the desktop program: from launch until the splash window is on screen with
its page painted (the window shows more than one colour). Each run has fresh data and
configuration folders; all runs share one Xvfb display, D-Bus session and cache folder, and the
first run only warms that cache.

  python3 bench/startup/startup_bench.py --binary build/tovra-maps --probe build/tests/e2e/x11-probe [--runs 10]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(binary, probe, root, index):
    env = dict(os.environ)
    # Fresh data and settings each run; the cache folder (fonts, shaders) is shared like on a desktop.
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
        env[name] = os.path.join(root, f"run{index}", name.lower())
    env["XDG_CACHE_HOME"] = os.path.join(root, "cache")
    start = time.monotonic()
    mapped = None
    process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < 60:
            out = subprocess.run([probe, "list", str(process.pid)], capture_output=True, text=True).stdout
            for line in out.splitlines():
                window = json.loads(line)
                if not window["viewable"]:
                    continue
                if mapped is None:
                    mapped = time.monotonic() - start
                colours = subprocess.run([probe, "colours", str(window["id"])], capture_output=True, text=True).stdout
                if colours.strip() and int(colours) > 1:
                    return mapped, time.monotonic() - start
            time.sleep(0.005)
        raise RuntimeError("the splash page was not painted within 60 s")
    finally:
        process.kill()
        process.wait()


def inner(args):
    root = os.environ["TOVRA_BENCH_ROOT"]
    runs = [one_run(args.binary, args.probe, root, i) for i in range(args.runs + 1)][1:]  # first run warms caches
    for label, values in (("the splash window is on screen", [r[0] for r in runs]),
                          ("the splash page is painted", [r[1] for r in runs])):
        ms = [t * 1000 for t in values]
        print(f"start-up until {label}, {len(ms)} runs: "
              f"median {statistics.median(ms):.0f} ms, min {min(ms):.0f} ms, max {max(ms):.0f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        with os.fdopen(read_fd) as pipe:
            display = pipe.readline().strip()
        with tempfile.TemporaryDirectory(prefix="tovra-bench-", ignore_cleanup_errors=True) as root:
            runtime = os.path.join(root, "run")
            os.mkdir(runtime, 0o700)
            env = dict(os.environ, DISPLAY=":" + display, GDK_BACKEND="x11", XDG_RUNTIME_DIR=runtime,
                       TOVRA_BENCH_ROOT=root, NO_AT_BRIDGE="1")
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            cmd = [sys.executable, os.path.abspath(__file__), "--binary", os.path.abspath(args.binary),
                   "--probe", os.path.abspath(args.probe), "--runs", str(args.runs), "--inner"]
            status = subprocess.call(["dbus-run-session", "--"] + cmd, env=env, stderr=subprocess.DEVNULL)
            subprocess.call(["fusermount", "-u", "-z", os.path.join(runtime, "doc")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return status
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
