#!/usr/bin/env bash
# Sets up this machine, builds, and starts Tovra Maps.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
exec "$here/build/tovra-maps" "$@"
