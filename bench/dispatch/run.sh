#!/usr/bin/env bash
# Runs the dispatch benchmarks (repetitions interleaved at random) and prints min/median/max of
# commands per second and of the main loop's longest stall during a 200,000-record import.
# Usage: bench/dispatch/run.sh [BUILD_DIR] [REPETITIONS]   (built with -DTOVRA_BENCH=ON)
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
reps=${2:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/dispatch/bench_dispatch" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=false --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    runs.setdefault((b["run_name"], b.get("label", "")), []).append(b)
def line(name, values, unit):
    values = sorted(values)
    print(f"{name:<58} min {values[0]:>12,.1f}  median {statistics.median(values):>12,.1f}  max {values[-1]:>12,.1f} {unit}")
for (name, label), bs in sorted(runs.items()):
    if "ImportMainLoopStall" in name:
        line(f"{name} [{label}]", [b["longest_stall_ms"] for b in bs], "ms longest stall (goal < 50 ms)")
    else:
        line(f"{name} [{label}]", [b["items_per_second"] for b in bs], "commands/s")
PY
