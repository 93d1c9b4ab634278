#!/usr/bin/env bash
# Search benchmarks, each side measured alike, rounds interleaved, min/median/max and load average:
#  1. the interface's search as the page runs it (bench/search/search_path_bench.ts) against the
#     plain FTS5 statement, both through tovra-invoke, on a generated region of about 1,000,000
#     addresses (made by make_region.py into the build folder, kept while its parameters hold);
#  2. sqlite_search_query through the command table against SQLite directly, and address search
#     (search_bench, Google Benchmark).
# Usage: bench/search/run.sh [BUILD_DIR] [ROUNDS] [MARKDOWN_FILE]   (a build with -DTOVRA_BENCH=ON)
# MARKDOWN_FILE gets the row of bench/run-all.sh for sqlite_search_query against SQLite directly.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-15}
markdown=${3:-}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
fixture=$build/bench-fixtures/search-region

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/bench/search/make_region.py" "$fixture"

echo
echo "== the interface's search against the plain FTS5 statement"
(cd "$here/frontend" && npx --no-install vite-node "$here/bench/search/search_path_bench.ts" -- "$fixture" "$build/tovra-invoke" "$rounds")

echo
echo "== sqlite_search_query through the command table against SQLite directly; address search"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/search/search_bench" --benchmark_repetitions="$rounds" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" "$markdown" "$load_before" <<'PY'
import json, os, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b)
def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
print("| benchmark | min ms | median ms | max ms |")
print("|---|---:|---:|---:|")
for name, bs in sorted(runs.items()):
    v = sorted(ms(b) for b in bs)
    print(f"| {name} ({bs[0].get('label', '')}) | {v[0]:.3f} | {statistics.median(v):.3f} | {v[-1]:.3f} |")
ours = [ms(b) for b in runs.get("BM_SqliteSearchQueryCommand/real_time", [])]
ref = [ms(b) for b in runs.get("BM_SqliteSearchQueryDirect/real_time", [])]
if ours and ref:
    r = sorted(a / b for a, b in zip(ours, ref))
    print(f"\ncommand / direct time, per repetition pair: min {r[0]:.2f}  median {statistics.median(r):.2f}  max {r[-1]:.2f}")
    if sys.argv[2]:
        after = " ".join(f"{x:.2f}" for x in os.getloadavg())
        with open(sys.argv[2], "a") as f:
            f.write(f"| sqlite_search_query through the command table vs the same FTS5 query on SQLite directly | "
                    f"{statistics.median(ours):.3f} ms | {statistics.median(ref):.3f} ms | "
                    f"{r[0]:.2f}/{statistics.median(r):.2f}/{r[-1]:.2f} (time) | — | — | {sys.argv[3]} / {after} |\n")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
