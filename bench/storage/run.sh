#!/usr/bin/env bash
# Runs the storage benchmarks with their references, repetitions randomly interleaved, and prints
# each comparison's rate ratio (ours / reference, paired by repetition) as min / median / max,
# with the load average before and after.
# Usage: bench/storage/run.sh [BUILD_DIR] [REPETITIONS] [MARKDOWN_FILE]   (built with -DTOVRA_BENCH=ON)
# BENCH_FILTER, when set, is passed on as --benchmark_filter (e.g. BENCH_FILTER=ListingPair).
# MARKDOWN_FILE, when given, gets one table row per comparison (the format of bench/run-all.sh).
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
reps=${2:-7}
markdown=${3:-}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$build/bench/storage/bench_storage" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=false --benchmark_format=console --benchmark_out="$out" \
  --benchmark_out_format=json ${BENCH_FILTER:+--benchmark_filter="$BENCH_FILTER"} >/dev/null
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$out" "$load_before" "$load_after" "$markdown" <<'PY'
import json, statistics, sys
path, load_before, load_after, markdown = sys.argv[1:5]
runs = {}
for b in json.load(open(path))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name, rep = b["run_name"].split("/iterations:")[0], b.get("repetition_index", 0)
    if name.startswith("BM_ListingPair/"):
        # Both sides measured in the same iterations: each repetition is one pair of means.
        rest = name[len("BM_ListingPair/"):]
        runs.setdefault("BM_Listing/" + rest, {})[rep] = b["ours_ms"]
        runs.setdefault("BM_PlainSelect/" + rest, {})[rep] = b["reference_ms"]
    else:
        runs.setdefault(name, {})[rep] = b["real_time"]

rows = []
def report(label, ours, ref, goal, threshold):
    a, b = runs[ours], runs[ref]
    ratios = [b[i] / a[i] for i in sorted(a) if i in b]  # rate ratio = reference time / our time
    med = statistics.median(ratios)
    ms = lambda r: statistics.median(r.values())
    print(f"{label}: ours {ms(a):.2f} ms (min {min(a.values()):.2f}, max {max(a.values()):.2f}); "
          f"reference {ms(b):.2f} ms (min {min(b.values()):.2f}, max {max(b.values()):.2f})")
    print(f"  rate ratio ours/reference over {len(ratios)} paired repetitions: min {min(ratios):.2f}, "
          f"median {med:.2f}, max {max(ratios):.2f} (goal {goal})")
    met = "yes" if med >= threshold else "no"
    rows.append(f"| {label} | {ms(a):.2f} ms | {ms(b):.2f} ms | {min(ratios):.2f}/{med:.2f}/{max(ratios):.2f} (rate) "
                f"| {goal} | {met} | {load_before} / {load_after} |")

print(f"{sys.argv[0]}: load average {load_before} before, {load_after} after")
for n, label in ((10000, "10,000"), (100000, "100,000"), (1000000, "1,000,000")):
    key = f"BM_BulkImportPins/{n}"
    if key in runs:
        report(f"storage_bulk_import_pins, {label} pins vs raw inserts in one transaction", key,
               f"BM_RawSqliteInsertPins/{n}", "rate ≥ 0.8", 0.8)
for name in sorted({k.split("/")[1] for k in runs if k.startswith("BM_Listing/")}):
    for kind, words in (("written", "records as a bulk import stores them"),
                        ("as_sent", "records as the interface sent them")):
        key = f"BM_Listing/{name}/{kind}"
        if key in runs:
            report(f"{name}, 10,000 {words}, vs the plain select of the rows joined into an array", key,
                   f"BM_PlainSelect/{name}/{kind}", "rate ≥ 0.8", 0.8)
if markdown:
    with open(markdown, "a") as f:
        f.write("\n".join(rows) + "\n")
PY
