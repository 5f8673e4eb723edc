#!/usr/bin/env bash
# Prints, for each test the last ctest run failed, the lines that say why: failed checks with
# their location, sanitizer and abort reports, time-outs. A CI log is often cut in the middle,
# where the full outputs are; this digest comes last so that the reason survives.
set -uo pipefail
build="${1:?build directory}"
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[ -s "$failed" ] && [ -f "$log" ] || exit 0
echo
echo "==== why the failed tests failed ===="
cut -d: -f2- "$failed" | while read -r name; do
    echo "--- $name"
    awk -v name="$name" '
        $0 ~ "Testing: " name "$" { inside = 1; next }
        inside && /^<end of output>/ { inside = 0 }
        inside && /^"[^"]*" end time:/ { inside = 0 }
        inside { print }
    ' "$log" | grep -E -A2 'FAIL!|XPASS|^QFATAL|ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY:|terminate called|Timeout|timed out|Received signal|Aborted' \
        | grep -v '^--$' | head -60
done
