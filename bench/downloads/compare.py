#!/usr/bin/env python3
"""Side-by-side comparison of the offline-data commands with the usual tools, on the same files,
over loopback, in one run:

  download_to_file        vs  curl -o && sync FILE DIR          (we sync the file and its folder)
  extract_archive         vs  tar -xf && sync -f DEST           (tars of 10,000 and 100,000 files)
  verify_region_checksum  vs  openssl dgst -sha256              (both use the CPU's SHA instructions)
  unzip_db                vs  unzip && sync FILE DIR            (a local zip of a SQLite database)
  ensure_db_from_zip      vs  curl -o && unzip && rm && sync    (download, unpack, remove the zip)

Both sides are measured alike:
- each is one whole run from exec to exit (ours a tovra-invoke run of the one command, the
  reference a shell running its tools), so each pays its own process start;
- each makes its output durable before it ends (ours syncs inside the command, the reference
  through `sync`), and nothing is left for the other side to write back: the whole system is
  synced, untimed, before every timed run;
- the inputs are read from a warm page cache on both sides (they are read once before the first
  round), the outputs go to fresh folders;
- the two sides alternate, the one that goes first changing every round.
The table gives each side's median wall time, the time ratio ours / reference per pair as
min / median / max (below 1 we are faster), and the peak resident memory of each side. The load
average is printed before and after.

  bench/downloads/compare.py --build BUILD_DIR [--size-mib 256] [--files 10000,100000] [--runs 7]
                             [--work DIR] [--only TEXT] [--markdown FILE]

BUILD_DIR must hold tovra-invoke and bench/downloads/bench_file_server (configure with
-DTOVRA_BENCH=ON). The work folder needs about five times --size-mib, plus 20 KiB per archive file
twice over, of free space. --markdown appends one Markdown table row per comparison to FILE (the
format of bench/run-all.sh).
"""
import argparse
import json
import os
import random
import shlex
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def measure(cmd, env=None, stdin_text=None):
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


def shell(script):
    """A reference made of several tools: one shell runs them, and the whole is timed."""
    return lambda: measure(["sh", "-c", script])[:2]


class Invoker:
    def __init__(self, build, home, origin):
        self.binary = os.path.join(build, "tovra-invoke")
        self.env = dict(os.environ, XDG_DATA_HOME=home)
        self.origin = origin

    def line(self, cmd, args):
        return json.dumps({"cmd": cmd, "args": args}) + "\n"

    def run(self, cmd, args):
        wall, rss, out = measure([self.binary, "--no-setup", "--service-origin", self.origin], self.env,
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


def make_small_files(root, count):
    """Routing-tile-like tree: level/NNN/NNN.gph files of 4 to 32 KiB."""
    rng = random.Random(7)
    noise = os.urandom(64 << 10)
    total = 0
    for i in range(count):
        size = rng.randint(4 << 10, 32 << 10)
        d = os.path.join(root, str(i % 3), f"{(i // 1000):03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"{i % 1000:03d}.gph"), "wb") as f:
            start = rng.randint(0, len(noise) - size)
            f.write(noise[start:start + size])
        total += size
    return total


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


def read_through(path):
    """Brings a file into the page cache, so both sides read it warm."""
    with open(path, "rb") as f:
        while f.read(8 << 20):
            pass


ONLY = None  # --only: run just the comparisons whose name holds this text


def compare(name, runs, ours, reference, prepare, goal):
    if ONLY and ONLY not in name:
        return None
    print(f"  {name} ...", flush=True)
    our_times, ref_times, our_rss, ref_rss = [], [], [], []
    for i in range(runs):
        order = [("ours", ours), ("ref", reference)] if i % 2 == 0 else [("ref", reference), ("ours", ours)]
        for side, fn in order:
            prepare()
            os.sync()  # nothing of the last run (or of the preparation) is left to write back
            wall, rss = fn()
            (our_times if side == "ours" else ref_times).append(wall)
            (our_rss if side == "ours" else ref_rss).append(rss)
    prepare()
    ratios = [o / r for o, r in zip(our_times, ref_times)]
    return (name, statistics.median(our_times), statistics.median(ref_times), ratios, max(our_rss), max(ref_rss), goal)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--files", default="10000,100000", help="file counts of the archives to extract")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work")
    ap.add_argument("--only", help="run only the comparisons whose name contains this text")
    ap.add_argument("--markdown", help="append a Markdown table row per comparison to this file")
    opts = ap.parse_args()
    global ONLY
    ONLY = opts.only
    size = opts.size_mib << 20
    counts = [int(c) for c in opts.files.split(",") if c]
    work = os.path.abspath(opts.work or tempfile.mkdtemp(prefix="tovra-compare-"))
    os.makedirs(work, exist_ok=True)
    serve, home = os.path.join(work, "serve"), os.path.join(work, "home")
    data = os.path.join(home, "tovra-maps")
    for d in (serve, os.path.join(data, "map-tiles"), os.path.join(data, "search-db")):
        os.makedirs(d, exist_ok=True)
    load_before = load_average()

    def wanted(text):
        return not ONLY or ONLY in text

    print(f"preparing inputs in {work} (load average {load_before})", flush=True)
    if wanted("download_to_file") or wanted("checksum"):
        write_random_file(os.path.join(serve, "big.bin"), size)
        write_random_file(os.path.join(serve, "small.bin"), size // 8)
    archives = []
    for count in counts:
        if not wanted(f"extract_archive vs tar -xf ({count} files)"):
            continue
        tree = os.path.join(work, "tree")
        total = make_small_files(tree, count)
        archive = os.path.join(work, f"many-{count}.tar")
        subprocess.run(["tar", "-cf", archive, "-C", tree, "."], check=True)
        shutil.rmtree(tree)
        archives.append((count, total, archive))
    if wanted("zip"):
        make_database(os.path.join(work, "streets.db"), size)
        subprocess.run(["zip", "-q", "-j", os.path.join(serve, "streets.zip"), os.path.join(work, "streets.db")],
                       check=True)
        shutil.copy(os.path.join(serve, "streets.zip"), os.path.join(data, "search-db", "local.zip"))
    for folder in (serve, work):
        for entry in os.listdir(folder):
            if os.path.isfile(os.path.join(folder, entry)):
                read_through(os.path.join(folder, entry))

    server = subprocess.Popen([os.path.join(opts.build, "bench", "downloads", "bench_file_server"), serve],
                              stdout=subprocess.PIPE)
    port = int(server.stdout.readline())
    origin = f"http://127.0.0.1:{port}"
    inv = Invoker(opts.build, home, origin)
    # Shown, never subtracted: what one process start costs each side on this machine right now.
    floors = [(inv.run("get_app_version", {})[0], measure(["sh", "-c", "true"])[0]) for _ in range(5)]
    q = shlex.quote
    try:
        results = []
        ours_file, curl_file = os.path.join(data, "map-tiles", "big.bin"), os.path.join(work, "curl.bin")
        for label, name in (("", "big.bin"), (" (1/8 size)", "small.bin")):
            url = f"{origin}/{name}"
            results.append(compare(
                f"download_to_file vs curl -o && sync{label}", opts.runs,
                lambda url=url: inv.run("download_to_file", {"url": url, "relativePath": "map-tiles/big.bin"}),
                shell(f"curl -s -f -o {q(curl_file)} {q(url)} && sync {q(curl_file)} {q(work)}"),
                lambda: (remove(ours_file), remove(curl_file)), ("time ≤ 1.25 (rate ≥ 0.8)", 1.25)))

        ours_out, tar_out = os.path.join(work, "out-ours"), os.path.join(work, "out-tar")
        for count, total, archive in archives:
            results.append(compare(
                f"extract_archive vs tar -xf && sync -f ({count} files, {total >> 20} MiB)", opts.runs,
                lambda archive=archive: inv.run("extract_archive", {"archivePath": archive, "destPath": ours_out}),
                shell(f"mkdir -p {q(tar_out)} && tar -xf {q(archive)} -C {q(tar_out)} && sync -f {q(tar_out)}"),
                lambda: (remove(ours_out), remove(tar_out)), ("time ≤ 1.1", 1.1)))

        if wanted("checksum"):
            # The pack is placed by download_region itself, so verify tests what it stored.
            proc = subprocess.Popen([inv.binary, "--no-setup"], env=inv.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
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
            read_through(pack)
            digest = subprocess.run(["openssl", "dgst", "-sha256", "-r", pack], capture_output=True, text=True,
                                    check=True).stdout.split()[0]
            results.append(compare(
                "verify_region_checksum vs openssl dgst -sha256", opts.runs,
                lambda: inv.run("verify_region_checksum",
                                {"regionId": "bench", "dataType": "map", "expectedChecksum": digest}),
                shell(f"openssl dgst -sha256 {q(pack)} >/dev/null"), lambda: None, ("time ≤ 1.05 (rate ≥ 0.95)", 1.05)))

        unzip_dir = os.path.join(work, "unzip-out")
        unzipped = os.path.join(unzip_dir, "streets.db")
        ours_db = os.path.join(data, "search-db", "streets.db")
        local_zip = os.path.join(data, "search-db", "local.zip")
        results.append(compare(
            "unzip_db vs unzip && sync", opts.runs,
            lambda: inv.run("unzip_db", {"zipRelativePath": "search-db/local.zip",
                                         "destRelativePath": "search-db/streets.db"}),
            shell(f"unzip -o -q {q(local_zip)} -d {q(unzip_dir)} && sync {q(unzipped)} {q(unzip_dir)}"),
            lambda: (remove(ours_db), remove(unzip_dir)), ("time ≤ 1.0", 1.0)))

        zip_url = f"{origin}/streets.zip"
        ref_zip = os.path.join(work, "ref.zip")
        results.append(compare(
            "ensure_db_from_zip vs curl -o && unzip && rm && sync", opts.runs,
            lambda: inv.run("ensure_db_from_zip", {"url": zip_url, "zipRelativePath": "search-db/streets.zip",
                                                   "destRelativePath": "search-db/streets.db"}),
            shell(f"mkdir -p {q(unzip_dir)} && curl -s -f -o {q(ref_zip)} {q(zip_url)} && "
                  f"unzip -o -q {q(ref_zip)} -d {q(unzip_dir)} && rm {q(ref_zip)} && "
                  f"sync {q(unzipped)} {q(unzip_dir)}"),
            lambda: (remove(ours_db), remove(unzip_dir)), ("—", None)))
    finally:
        server.kill()
        server.wait()

    load_after = load_average()
    print(f"\n{opts.size_mib} MiB, {opts.runs} alternating runs each; times are medians, the ratio (our time /"
          f" reference time, per pair) is min / median / max; load average {load_before} before, {load_after} after")
    print(f"{'comparison':70} {'ours s':>8} {'ref s':>8} {'ratio min/med/max':>19} {'ours MiB':>9} {'ref MiB':>8}")
    rows = []
    for name, o, r, ratios, orss, rrss, goal in filter(None, results):
        spread = f"{min(ratios):.2f}/{statistics.median(ratios):.2f}/{max(ratios):.2f}"
        print(f"{name:70} {o:8.3f} {r:8.3f} {spread:>19} {orss:9.1f} {rrss:8.1f}")
        text, threshold = goal
        met = "—" if threshold is None else ("yes" if statistics.median(ratios) <= threshold else "no")
        rows.append(f"| {name} | {o:.3f} s | {r:.3f} s | {spread} (time) | {text} | {met} | {load_before} / {load_after} |")
    print(f"process start alone (median of 5, included in the times above): tovra-invoke get_app_version "
          f"{statistics.median(f[0] for f in floors):.3f} s, sh -c true {statistics.median(f[1] for f in floors):.3f} s")
    if opts.markdown:
        with open(opts.markdown, "a") as f:
            f.write("\n".join(rows) + "\n")
    if not opts.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
