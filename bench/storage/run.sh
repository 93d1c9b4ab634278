#!/usr/bin/env bash
# Runs the storage benchmarks with their references, repetitions randomly interleaved, and prints
# each comparison's rate ratio (ours / reference, paired by repetition) as min / median / max.
# Usage: bench/storage/run.sh [BUILD_DIR] [REPETITIONS]   (built with -DTOVRA_BENCH=ON)
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
reps=${2:-9}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/storage/bench_storage" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=false --benchmark_format=console --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"].split("/")[0], {})[b.get("repetition_index", 0)] = b["real_time"]

def report(label, ours, ref, goal):
    a, b = runs[ours], runs[ref]
    ratios = [b[i] / a[i] for i in sorted(a) if i in b]  # rate ratio = reference time / our time
    times = lambda r: f"{statistics.median(r.values()):.1f} ms (min {min(r.values()):.1f}, max {max(r.values()):.1f})"
    print(f"{label}: ours {times(a)}; reference {times(b)}")
    print(f"  rate ratio ours/reference over {len(ratios)} paired repetitions: min {min(ratios):.2f}, "
          f"median {statistics.median(ratios):.2f}, max {max(ratios):.2f} (goal >= {goal})")

report("bulk import of 100,000 pins vs raw inserts in one transaction", "BM_BulkImportPins", "BM_RawSqliteInsertPins", 0.8)
report("storage_get_pins of 10,000 (answer text) vs select + parse + same text", "BM_GetPins", "BM_SelectParseWritePins", 0.8)
report("storage_get_pins of 10,000 (answer text) vs select that parses nothing", "BM_GetPins", "BM_RawSqliteSelectPins", "-")
PY
