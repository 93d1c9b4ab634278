#!/usr/bin/env bash
# Builds the Valhalla routing library once from its pinned source archive and installs it into a
# cache outside the repository, keyed by the archive's hash. Later runs find it there and return at
# once. Prints nothing on success except what the library's own build prints the first time.
#
#   VALHALLA_SOURCE_ARCHIVE  the source archive (default: ../shared/vendor/valhalla-3.6.0-src.tar.gz
#                            beside this clone)
#   VALHALLA_CACHE_ROOT      where built libraries are kept (default: /var/cache/tovra-maps as root,
#                            else ${XDG_CACHE_HOME:-~/.cache}/tovra-maps)
#   VALHALLA_BUILD_JOBS      parallel compile jobs (default: the number of cores)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The archive's hash is kept in one file that the CMake build reads too.
expected_sha256=$(tr -d '[:space:]' < "$here/scripts/valhalla-source.sha256")
archive=${VALHALLA_SOURCE_ARCHIVE:-$here/../shared/vendor/valhalla-3.6.0-src.tar.gz}

if [ -n "${VALHALLA_CACHE_ROOT:-}" ]; then
  cache_root=$VALHALLA_CACHE_ROOT
elif [ "$(id -u)" -eq 0 ]; then
  cache_root=/var/cache/tovra-maps
else
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tovra-maps
fi
prefix=$cache_root/valhalla-${expected_sha256:0:16}
stamp=$prefix/.installed

if [ -f "$stamp" ]; then
  exit 0
fi

if [ ! -f "$archive" ]; then
  cat >&2 <<MSG
The Valhalla 3.6.0 source archive was not found at: $archive
Set VALHALLA_SOURCE_ARCHIVE to its path. To make the same source from upstream, clone the Valhalla
repository at tag 3.6.0 with its submodules (git clone --branch 3.6.0 --recurse-submodules ...),
then pack it as valhalla-3.6.0/ into a .tar.gz; its SHA-256 then differs from the pinned one, so
also write the new hash into scripts/valhalla-source.sha256.
MSG
  exit 1
fi

actual_sha256=$(sha256sum "$archive" | cut -d' ' -f1)
if [ "$actual_sha256" != "$expected_sha256" ]; then
  echo "The Valhalla source archive $archive has SHA-256 $actual_sha256; expected $expected_sha256" >&2
  exit 1
fi

mkdir -p "$cache_root"
# Two builds started at once (say, the normal and the sanitizer build) wait for one library build.
exec 9>"$prefix.lock"
flock 9
if [ -f "$stamp" ]; then
  exit 0
fi

jobs=${VALHALLA_BUILD_JOBS:-$(nproc)}

work=$(mktemp -d "$cache_root/valhalla-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Building the Valhalla routing library into $prefix (once per source archive; about 21 CPU-minutes)" >&2
started=$(date +%s)
# The library's build writes into its source tree, so it is unpacked rather than read in place.
# Its CMake files give Ninja two rules for one library file; Make builds them as they stand.
tar -xzf "$archive" -C "$work"
source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'valhalla*' | head -n 1)
rm -rf "$prefix"
cmake -S "$source_dir" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=ON -DENABLE_TOOLS=OFF -DENABLE_DATA_TOOLS=OFF -DENABLE_SERVICES=OFF \
  -DENABLE_HTTP=OFF -DENABLE_PYTHON_BINDINGS=OFF -DENABLE_TESTS=OFF -DENABLE_CCACHE=OFF \
  -DENABLE_GDAL=OFF -DPREFER_EXTERNAL_DEPS=ON -DENABLE_BENCHMARKS=OFF >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 \
  || { tail -n 60 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; rm -rf "$prefix"; exit 1; }
if [ ! -f "$prefix/lib/pkgconfig/libvalhalla.pc" ]; then
  echo "The Valhalla build installed no lib/pkgconfig/libvalhalla.pc under $prefix" >&2
  exit 1
fi
echo "$expected_sha256" > "$stamp"
echo "Valhalla routing library built in $(( $(date +%s) - started )) s" >&2
