#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test. A sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TALLOWMERE_TEST_BUILD:-$root/build-test}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTALLOWMERE_SANITIZE=ON -DTALLOWMERE_BUILD_FUZZ=ON
cmake --build "$build" -j "$(nproc)"
status=0
"$root/scripts/test-env.sh" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@" || status=$?
[ "$status" -eq 0 ] || bash "$root/scripts/failure-digest.sh" "$build"
exit "$status"
