#!/usr/bin/env bash
# Builds the program and its tests with ThreadSanitizer into BUILD_DIR (default: build-tsan) and
# runs the tests there; any report fails the run. Extra arguments go to ctest (e.g. -R tasks).
# The real-window tests (label gui) run WebKit's own threads, which are not built for the
# sanitizer, so they are left out.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-tsan}
BUILD_DIR=$build BUILD_TYPE=RelWithDebInfo "$here/scripts/build.sh" -DTOVRA_TESTS=ON -DTOVRA_SANITIZE_THREAD=ON
# halt_on_error: the first report ends its test with a failure; second_deadlock_stack: both
# stacks of a lock-order report.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 1200 -LE gui "$@")
