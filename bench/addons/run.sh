#!/usr/bin/env bash
# Runs the HTTP add-on stress figures, each part in a process of its own. Build with
# -DTOVRA_BENCH=ON first.
#   bench/addons/run.sh [BUILD_DIR] [STALLED_REQUESTS]
set -euo pipefail
build=${1:-build}
"$build/bench/addons/bench_http_stress" stall "${2:-530}"
"$build/bench/addons/bench_http_stress" memory
