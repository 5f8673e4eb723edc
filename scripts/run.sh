#!/usr/bin/env bash
# Installs what is needed, builds the client and runs it against the local stand-in service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TALLOWMERE_BUILD:-$root/build}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWMERE_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
exec "$build/tallowmere"
