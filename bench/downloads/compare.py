#!/usr/bin/env python3
"""Side-by-side comparison of the offline-data commands with the usual tools, on the same files,
over loopback, in one run:

  download_to_file        vs  curl -o
  extract_archive         vs  tar -xf          (a tar of many small files)
  verify_region_checksum  vs  openssl dgst -sha256   (both use the CPU's SHA instructions)
  unzip_db                vs  unzip            (a local zip of a SQLite database)
  ensure_db_from_zip      vs  curl -o + unzip  (download, unpack, remove the zip)

Each pair runs alternately RUNS times, and both sides are timed the same way: the wall time of
one process from exec to exit (ours is a tovra-invoke run of the one command, the reference one
run of its tool), so each pays its own process start. The table shows the median wall time of
each side, the throughput ratio per pair (reference time / our time: 1.00 means as fast as the
reference, above 1 faster) as min / median / max, and the peak resident memory of each side. The
download is also run at an eighth of the size to show that memory stays flat.

  bench/downloads/compare.py --build BUILD_DIR [--size-mib 256] [--runs 3] [--work DIR] [--only TEXT]

BUILD_DIR must hold tovra-invoke and bench/downloads/bench_file_server (configure with
-DTOVRA_BENCH=ON). The work folder needs about five times --size-mib of free space.
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def measure_rss(cmd, env=None, stdin_text=None):
    """Runs cmd under /usr/bin/time; answers (wall seconds, peak RSS in MiB, stdout)."""
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as rss_file:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file.name] + cmd, env=env,
                              input=stdin_text.encode() if stdin_text is not None else None,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"command failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr.decode(errors='replace')}")
        rss_kib = int(rss_file.read().split()[-1])
    return wall, rss_kib / 1024.0, proc.stdout.decode(errors="replace")


class Invoker:
    def __init__(self, build, home, origin):
        self.binary = os.path.join(build, "tovra-invoke")
        self.env = dict(os.environ, XDG_DATA_HOME=home)
        self.origin = origin

    def line(self, cmd, args):
        return json.dumps({"cmd": cmd, "args": args}) + "\n"

    def run(self, cmd, args):
        wall, rss, out = measure_rss([self.binary, "--no-setup", "--service-origin", self.origin], self.env,
                                     self.line(cmd, args))
        answer = json.loads(out.strip().splitlines()[-1])
        if "err" in answer:
            sys.exit(f"{cmd} failed: {answer['err']}")
        return wall, rss


def write_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n


def make_small_files(root, total):
    """Routing-tile-like tree: level/000/NNN.gph files of 4 to 32 KiB."""
    rng = random.Random(7)
    written, i = 0, 0
    noise = os.urandom(64 << 10)
    while written < total:
        size = rng.randint(4 << 10, 32 << 10)
        d = os.path.join(root, str(i % 3), f"{(i // 1000):03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"{i % 1000:03d}.gph"), "wb") as f:
            start = rng.randint(0, len(noise) - size)
            f.write(noise[start:start + size])
        written += size
        i += 1
    return i


def make_database(path, total):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("CREATE TABLE places(id INTEGER PRIMARY KEY, name TEXT, blob BLOB)")
    text = "Main Street Springfield " * 80
    rows = total // 4000
    db.executemany("INSERT INTO places(name, blob) VALUES (?, ?)",
                   ((f"{i} {text}", os.urandom(2000)) for i in range(rows)))
    db.commit()
    db.close()


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


ONLY = None  # --only: run just the comparisons whose name holds this text


def compare(name, runs, ours, reference, prepare):
    if ONLY and ONLY not in name:
        return None
    our_times, ref_times, our_rss, ref_rss = [], [], [], []
    for i in range(runs):
        order = [("ours", ours), ("ref", reference)] if i % 2 == 0 else [("ref", reference), ("ours", ours)]
        for side, fn in order:
            prepare()
            wall, rss = fn()
            (our_times if side == "ours" else ref_times).append(wall)
            (our_rss if side == "ours" else ref_rss).append(rss)
    ratios = [r / o for o, r in zip(our_times, ref_times)]
    return (name, statistics.median(our_times), statistics.median(ref_times), ratios, max(our_rss), max(ref_rss))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--only", help="run only the comparisons whose name contains this text")
    opts = ap.parse_args()
    global ONLY
    ONLY = opts.only
    size = opts.size_mib << 20
    work = opts.work or tempfile.mkdtemp(prefix="tovra-compare-")
    os.makedirs(work, exist_ok=True)
    serve, home = os.path.join(work, "serve"), os.path.join(work, "home")
    data = os.path.join(home, "tovra-maps")
    for d in (serve, os.path.join(data, "map-tiles"), os.path.join(data, "search-db")):
        os.makedirs(d, exist_ok=True)

    print(f"preparing {opts.size_mib} MiB inputs in {work}", flush=True)
    write_random_file(os.path.join(serve, "big.bin"), size)
    write_random_file(os.path.join(serve, "small.bin"), size // 8)
    files = make_small_files(os.path.join(work, "tree"), size)
    subprocess.run(["tar", "-cf", os.path.join(work, "many.tar"), "-C", os.path.join(work, "tree"), "."], check=True)
    shutil.rmtree(os.path.join(work, "tree"))
    make_database(os.path.join(work, "streets.db"), size)
    subprocess.run(["zip", "-q", "-j", os.path.join(serve, "streets.zip"), os.path.join(work, "streets.db")], check=True)
    shutil.copy(os.path.join(serve, "streets.zip"), os.path.join(data, "search-db", "local.zip"))

    server = subprocess.Popen([os.path.join(opts.build, "bench", "downloads", "bench_file_server"), serve],
                              stdout=subprocess.PIPE)
    port = int(server.stdout.readline())
    origin = f"http://127.0.0.1:{port}"
    inv = Invoker(opts.build, home, origin)
    # Shown, never subtracted: what one process start costs each side on this machine right now.
    floors = [(inv.run("get_app_version", {})[0], measure_rss(["openssl", "version"])[0]) for _ in range(5)]
    try:
        results = []
        big_url = f"{origin}/big.bin"
        ours_file, curl_file = os.path.join(data, "map-tiles", "big.bin"), os.path.join(work, "curl.bin")
        results.append(compare(
            "download_to_file vs curl -o", opts.runs,
            lambda: inv.run("download_to_file", {"url": big_url, "relativePath": "map-tiles/big.bin"}),
            lambda: measure_rss(["curl", "-s", "-f", "-o", curl_file, big_url])[:2],
            lambda: (remove(ours_file), remove(curl_file))))

        small_url = f"{origin}/small.bin"
        results.append(compare(
            "download_to_file vs curl -o (1/8 size)", opts.runs,
            lambda: inv.run("download_to_file", {"url": small_url, "relativePath": "map-tiles/big.bin"}),
            lambda: measure_rss(["curl", "-s", "-f", "-o", curl_file, small_url])[:2],
            lambda: (remove(ours_file), remove(curl_file))))

        archive = os.path.join(work, "many.tar")
        ours_out, tar_out = os.path.join(work, "out-ours"), os.path.join(work, "out-tar")

        def tar_x():
            os.makedirs(tar_out, exist_ok=True)
            return measure_rss(["tar", "-xf", archive, "-C", tar_out])[:2]
        results.append(compare(
            f"extract_archive vs tar -xf ({files} files)", opts.runs,
            lambda: inv.run("extract_archive", {"archivePath": archive, "destPath": ours_out}),
            tar_x, lambda: (remove(ours_out), remove(tar_out))))
        remove(ours_out), remove(tar_out)

        # The pack is placed by download_region itself, so verify tests what it stored.
        proc = subprocess.Popen([inv.binary, "--no-setup"], env=inv.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        proc.stdin.write(inv.line("download_region", {"regionId": "bench", "dataType": "map",
                                                      "url": f"{origin}/big.bin", "expectedChecksum": ""}).encode())
        proc.stdin.flush()
        for raw in proc.stdout:
            line = json.loads(raw)
            if line.get("event") == "download-error":
                sys.exit(f"download_region failed: {line['payload']}")
            if line.get("event") == "download-progress" and line["payload"]["status"] == "Complete":
                break
        proc.stdin.close()
        proc.wait()
        pack = os.path.join(data, "map-tiles", "big.bin")
        digest = subprocess.run(["openssl", "dgst", "-sha256", "-r", pack], capture_output=True, text=True,
                                check=True).stdout.split()[0]
        results.append(compare(
            "verify_region_checksum vs openssl dgst -sha256", opts.runs,
            lambda: inv.run("verify_region_checksum", {"regionId": "bench", "dataType": "map", "expectedChecksum": digest}),
            lambda: measure_rss(["openssl", "dgst", "-sha256", pack])[:2], lambda: None))

        unzip_dir = os.path.join(work, "unzip-out")
        ours_db = os.path.join(data, "search-db", "streets.db")
        results.append(compare(
            "unzip_db vs unzip", opts.runs,
            lambda: inv.run("unzip_db", {"zipRelativePath": "search-db/local.zip", "destRelativePath": "search-db/streets.db"}),
            lambda: measure_rss(["unzip", "-o", "-q", os.path.join(data, "search-db", "local.zip"), "-d", unzip_dir])[:2],
            lambda: (remove(ours_db), remove(unzip_dir))))

        zip_url = f"{origin}/streets.zip"
        ref_zip = os.path.join(work, "ref.zip")
        results.append(compare(
            "ensure_db_from_zip vs curl -o + unzip", opts.runs,
            lambda: inv.run("ensure_db_from_zip", {"url": zip_url, "zipRelativePath": "search-db/streets.zip",
                                                   "destRelativePath": "search-db/streets.db"}),
            lambda: measure_rss(["sh", "-c", f"curl -s -f -o {ref_zip} {zip_url} && unzip -o -q {ref_zip} -d {unzip_dir}"
                                             f" && rm {ref_zip}"])[:2],
            lambda: (remove(ours_db), remove(unzip_dir))))
    finally:
        server.kill()
        server.wait()

    print(f"\n{opts.size_mib} MiB, {opts.runs} alternating runs each; times are medians, the ratio (reference time /"
          f" our time, per pair) is min / median / max")
    print(f"{'comparison':52} {'ours s':>8} {'ref s':>8} {'ratio min/med/max':>19} {'ours MiB':>9} {'ref MiB':>8}")
    for name, o, r, ratios, orss, rrss in filter(None, results):
        spread = f"{min(ratios):.2f}/{statistics.median(ratios):.2f}/{max(ratios):.2f}"
        print(f"{name:52} {o:8.3f} {r:8.3f} {spread:>19} {orss:9.1f} {rrss:8.1f}")
    print(f"process start alone (median of 5, included in the times above): tovra-invoke get_app_version "
          f"{statistics.median(f[0] for f in floors):.3f} s, openssl version {statistics.median(f[1] for f in floors):.3f} s")
    if not opts.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
