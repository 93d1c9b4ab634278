#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the program's sources, using the compile
# commands of a build folder (default ./build):   scripts/tidy.sh [BUILD_DIR] [FILE_REGEX]
# Needs clang-tidy 16 (`apt-get install clang-tidy-16`): Debian 12's default clang-tidy 14 cannot
# read the C++23 standard library headers (std::expected) that the sources use.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
filter=${2:-$here/src/}
command -v run-clang-tidy-16 >/dev/null || { echo "tidy: run-clang-tidy-16 is not installed (apt-get install clang-tidy-16)" >&2; exit 2; }
# libstdc++ 12 offers std::expected only to compilers announcing the C++20 concepts of GCC; clang 16
# implements what <expected> needs but announces an older value.
exec run-clang-tidy-16 -clang-tidy-binary clang-tidy-16 -p "$build" -quiet -j "${TIDY_JOBS:-$(nproc)}" \
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-builtin-macro-redefined \
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L -extra-arg=-std=c++2b "$filter"
