#!/usr/bin/env bash
# Runs the storage benchmarks once and prints the bulk import's rate against raw sqlite3 inserts.
# Usage: bench/storage/run.sh [BUILD_DIR]   (built with -DTOVRA_BENCH=ON)
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/storage/bench_storage" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
store = runs["BM_BulkImportPins"]["items_per_second"]
raw = runs["BM_RawSqliteInsertPins"]["items_per_second"]
print(f"(wall-clock rates) bulk import: {store:,.0f} pins/s; raw sqlite3: {raw:,.0f} pins/s; ratio {store / raw:.2f} (goal >= 0.70)")
listing = runs["BM_GetPins"]["real_time"]
select = runs["BM_RawSqliteSelectPins"]["real_time"]
print(f"storage_get_pins over 10,000: {listing:.1f} ms; raw select of the same rows: {select:.1f} ms")
PY
