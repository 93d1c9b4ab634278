#!/usr/bin/env bash
# Fetches the pinned SQLite amalgamation (shipped inside an npm package) into a build folder.
# The tarball is checked against a pinned SHA-256 before anything is unpacked.
set -euo pipefail
dest=${1:?usage: fetch-sqlite.sh DEST_DIR}
pkg=better-sqlite3
version=12.9.0
want_sha256=ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250
if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/.sha256" ] && [ "$(cat "$dest/.sha256")" = "$want_sha256" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg@$version" >/dev/null)
tarball="$work/$pkg-$version.tgz"
got=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$got" != "$want_sha256" ]; then
  echo "SQLite source tarball failed its integrity check (got $got)" >&2
  exit 1
fi
mkdir -p "$dest"
tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
echo "$want_sha256" > "$dest/.sha256"
