#!/usr/bin/env bash
# Runs one test on an X server of its own. Tests that depend on keyboard focus or take screenshots
# must not share a display: a window another test activates takes the focus (and the picture).
set -euo pipefail
# OWN_DISPLAY_SCREENS gives the screens for tests that need several, e.g.
# "-screen 0 1280x800x24 -screen 1 2560x1440x24".
read -r -a screens <<< "${OWN_DISPLAY_SCREENS:--screen 0 1280x800x24}"
exec 3< <(exec Xvfb -displayfd 1 "${screens[@]}" -nolisten tcp 2>/dev/null)
xvfb=$!
read -r -t 30 display <&3 || { echo "own-display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
status=0
"$@" || status=$?
kill "$xvfb" 2>/dev/null || true
exit $status
