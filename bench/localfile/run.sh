#!/usr/bin/env bash
# Builds and runs the local file benchmark. The file size is a parameter:
#   bench/localfile/run.sh [SIZE_IN_BYTES]   (default 1 GiB)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRA_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_localfile
TOVRA_BENCH_FILE_SIZE=${1:-1073741824} "$build/bench/localfile/bench_localfile" --benchmark_min_time=2
