#!/usr/bin/env bash
# Sets up this machine, builds, and runs every test: the normal build, then the ASan + UBSan build,
# then the ThreadSanitizer build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"

BUILD_DIR=$here/build "$here/scripts/build.sh" -DTOVRA_TESTS=ON
(cd "$here/build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)

if [ "${TOVRA_SKIP_SANITIZERS:-0}" != 1 ]; then
  BUILD_DIR=$here/build-asan BUILD_TYPE=Debug "$here/scripts/build.sh" -DTOVRA_TESTS=ON -DTOVRA_SANITIZE=ON
  (cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$here/tests/sanitizers/lsan.supp \
     UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     ctest --output-on-failure -j "$(nproc)" --timeout 900 -LE gui)
fi

if [ "${TOVRA_SKIP_TSAN:-0}" != 1 ]; then
  "$here/scripts/tsan.sh"
fi
