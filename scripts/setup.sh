#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libdbusmenu-gtk3-dev libnotify-dev
  libboost-dev libboost-regex-dev libcurl4-openssl-dev libarchive-dev libssl-dev libbrotli-dev libidn2-dev
  libavahi-client-dev nlohmann-json3-dev libfmt-dev libicu-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool trayer dbus dbus-x11 avahi-daemon webkit2gtk-driver python3-selenium
  python3-dbus python3-gi python3-pil
  libx11-dev libglib2.0-bin
  hyperfine sqlite3 zip unzip tar time openssl fonts-dejavu-core fonts-dejavu-extra libpng-dev
  avahi-utils iproute2 python3-websockets clang-format
  libprotobuf-dev protobuf-compiler liblz4-dev rapidjson-dev libhowardhinnant-date-dev
)
# Node (Debian 12's 18, or 20) builds the web interface and fetches the pinned SQLite source.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
# `--bench`: also what the benchmarks compare against (bench/localfile starts its own nginx on
# loopback with a configuration of its own).
for arg in "$@"; do
  [ "$arg" = --bench ] && packages+=(nginx-light wrk)
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests and the interface's test runner reach loopback servers by the name localhost; a bare
# system root (a container, debootstrap) may have no hosts file that names it.
if ! getent hosts localhost >/dev/null 2>&1; then
  echo "127.0.0.1 localhost" | { [ "$(id -u)" -ne 0 ] && sudo tee -a /etc/hosts || tee -a /etc/hosts; } >/dev/null
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "Node.js and npm could not be installed (needed for the web interface and the SQLite source)" >&2
  exit 1
fi

if [ -f "$here/frontend/package-lock.json" ]; then
  if [ ! -d "$here/frontend/node_modules" ] || [ "$here/frontend/package-lock.json" -nt "$here/frontend/node_modules/.package-lock.json" ]; then
    (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The routing library, built once from its pinned source (VALHALLA_SOURCE_ARCHIVE names it).
"$here/scripts/build-valhalla.sh"
