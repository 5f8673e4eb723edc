#!/usr/bin/env bash
# Runs a command inside the environment the tests need: a private D-Bus session with an unlocked
# Secret Service (gnome-keyring), an X server (Xvfb) and the sanitizer settings. Used by the test
# command and usable by hand: scripts/test-env.sh ctest --test-dir build-test -R tst_logger
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${TALLOWMERE_TEST_ENV:-}" ]; then
    export TALLOWMERE_TEST_ENV=1
    work=$(mktemp -d /tmp/tallowmere-test.XXXXXX)
    export XDG_RUNTIME_DIR="$work/runtime"; mkdir -m 700 "$XDG_RUNTIME_DIR"
    export HOME="$work/home"; mkdir -p "$HOME"
    export TALLOWMERE_TEST_WORK="$work"
    trap 'rm -rf "$work"' EXIT
    # Re-enter under a session bus of our own; the keyring and Xvfb are started inside it.
    dbus-run-session -- "$0" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
    exit $?
fi

printf pw | gnome-keyring-daemon --login >/dev/null 2>&1 || true
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true

if [ -z "${DISPLAY:-}" ] || [ -n "${CI:-}" ]; then
    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
    read -r -t 20 display <&3 || { echo "test-env: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$display"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:halt_on_error=1"
# Mesa unloads its software GL driver when a window's display closes, before the leak check runs
# at exit; what the driver still holds then shows up as a leak from an unknown module, past the
# reach of any suppression. Loaded ahead of time, the driver stays mapped and its globals keep
# those blocks reachable. The runtime's link-order check would refuse a library loaded before it.
dri=/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so
if [ -f "$dri" ]; then
    export LD_PRELOAD="$dri${LD_PRELOAD:+:$LD_PRELOAD}"
    ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0"
fi
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-}"
export JACK_NO_AUDIO_RESERVATION=1

status=0
"$@" || status=$?
pkill -P $$ Xvfb 2>/dev/null || true
exit $status
