#!/usr/bin/env bash
# Runs every benchmark of bench/ against its reference and prints one Markdown table: one row per
# comparison, with both sides' medians, the per-pair ratio as min / median / max (rate or time, as
# the row says), the goal, whether the median meets it, and the load average before and after.
#
#   bench/run-all.sh [BUILD_DIR] [--quick] [--only NAME[,NAME...]]
#
# BUILD_DIR (default ./build) is configured with -DTOVRA_TESTS=ON -DTOVRA_BENCH=ON and built. The
# benchmarks of this repository write their rows themselves (each takes a file to append them to);
# a benchmark folder whose script prints no such rows gets its last output lines below the table.
# --quick runs fewer rounds and smaller inputs (a check that everything runs, not figures to
# quote). --only runs the named folders (downloads, storage, routing, startup, search, p2p,
# localfile, interface, dispatch, or any other folder of bench/).
# The whole run takes 20 to 40 minutes and needs about 6 GiB of free space in the temporary folder.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
quick=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --only) only=",$2,"; shift ;;
    *) build=$(cd "$1" && pwd) ;;
  esac
  shift
done

# The Python of the system: set-up installs the modules the benchmarks drive (selenium, websockets)
# for it, not for another Python first on the PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

rows=$(mktemp)
logs=$(mktemp -d)
trap 'rm -f "$rows"' EXIT
notes=()

wanted() { [ -z "$only" ] || [[ "$only" == *",${1%-reference},"* ]]; }

# Runs one benchmark, its output kept in $logs/NAME.txt; rows it prints itself (lines of a
# Markdown table with seven cells) are taken into the table as well.
run() {
  local name=$1
  shift
  wanted "$name" || return 0
  echo "== $name: $*" >&2
  local before
  before=$(wc -l <"$rows")
  "$@" >"$logs/$name.txt" 2>&1
  local status=$?
  grep -E '^\|( [^|]* \|){7}$' "$logs/$name.txt" >>"$rows" || true
  if [ "$status" -ne 0 ]; then
    notes+=("bench/$name failed (exit $status); last lines of $logs/$name.txt:" "$(tail -n 5 "$logs/$name.txt")")
  elif [ "$(wc -l <"$rows")" -eq "$before" ]; then
    notes+=("bench/$name prints no table rows; its last lines ($logs/$name.txt):" "$(tail -n 12 "$logs/$name.txt")")
  fi
}

if [ $quick -eq 1 ]; then
  runs=2 files=2000 size=32 reps=2 warm=40 startup_runs=2
else
  runs=7 files=10000,100000 size=256 reps=7 warm=400 startup_runs=10
fi

# The benchmarks of this repository, each with its reference in the same run.
run downloads "$py" "$here/bench/downloads/compare.py" --build "$build" --runs $runs --files $files \
  --size-mib $size --markdown "$rows"
run storage bash "$here/bench/storage/run.sh" "$build" $reps "$rows"
run routing "$build/bench/routing/routing_bench" $warm "$rows"
page="$build/src/main/frontend-out/splashscreen.html"
run startup "$py" "$here/bench/startup/startup_bench.py" --binary "$build/tovra-maps" \
  --bare "$build/bench/startup/bare-splash" --probe "$build/tests/e2e/x11-probe" \
  --page "$page" --runs $startup_runs --markdown "$rows"

# The other folders, called by their usual entry: run.sh with the build folder, a compare.py
# that takes the build folder or tovra-invoke, or the benchmark binary the folder builds.
for dir in "$here"/bench/*/; do
  name=$(basename "$dir")
  case "$name" in downloads | storage | routing | startup | common) continue ;; esac
  if [ "$name" = p2p ] && [ -f "$dir/compare.py" ]; then
    run p2p "$py" "$dir/compare.py" --invoke "$build/tovra-invoke" --markdown "$rows"
    continue
  elif [ "$name" = search ] && [ -f "$dir/run.sh" ]; then
    run search bash "$dir/run.sh" "$build" 15 "$rows"
    continue
  fi
  if [ "$name" = localfile ] && [ -x "$build/bench/localfile/bench_localfile" ]; then
    # (its run.sh reconfigures the build folder for an optimised build; the binary is enough here)
    run localfile "$build/bench/localfile/bench_localfile" --benchmark_min_time=2
  elif [ "$name" = interface ] && [ -f "$dir/map_bench.py" ]; then
    # Ours against the same map, style and archive alone in a page of a bare WebKitGTK program
    # (map_bench.py builds both pages into the build folder).
    run interface "$py" "$dir/map_bench.py" --binary "$build/tovra-maps" --bare "$build/bench/interface/bare-map"
  elif [ -x "$dir/run.sh" ] || [ -f "$dir/run.sh" ]; then
    run "$name" bash "$dir/run.sh" "$build"
  elif [ -f "$dir/compare.py" ]; then
    if grep -q -- '--build' "$dir/compare.py"; then
      run "$name" "$py" "$dir/compare.py" --build "$build"
    else
      run "$name" "$py" "$dir/compare.py" --invoke "$build/tovra-invoke"
    fi
  elif [ -x "$build/bench/$name/${name}_bench" ]; then
    run "$name" "$build/bench/$name/${name}_bench"
  elif ls "$dir"/*_bench.py >/dev/null 2>&1; then
    run "$name" "$py" "$(ls "$dir"/*_bench.py | head -n 1)" --build "$build"
  else
    wanted "$name" && notes+=("bench/$name: no entry point found (run.sh, compare.py or a ${name}_bench binary)")
  fi
done

echo
echo "| Row | Ours | Reference | Ratio min/med/max | Goal | Met | Load before / after |"
echo "|---|---|---|---|---|---|---|"
cat "$rows"
if [ ${#notes[@]} -gt 0 ]; then
  echo
  for note in "${notes[@]}"; do echo "$note"; done
fi
echo
echo "Logs: $logs"
