#!/usr/bin/env bash
# Runs the HTTP add-on stress figures. Build with -DTOVRA_BENCH=ON first.
#   bench/addons/run.sh [BUILD_DIR] [STALLED_REQUESTS]
set -euo pipefail
build=${1:-build}
"$build/bench/addons/bench_http_stress" "${2:-530}"
