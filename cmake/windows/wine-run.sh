#!/bin/sh
# Runs a Windows program under Wine for ctest and the build. The first program
# in a prefix starts Wine's service processes, which inherit its output and
# outlive it: ctest would wait on that pipe for ever. The output goes through a
# file, which nothing else holds once it is read back.
out=$(mktemp) || exit 1
wine "$@" >"$out" 2>&1
status=$?
# Wine 8 sometimes ends a crashed program with status 0: its crash report
# decides.
grep -q '^wine: Unhandled\|^Unhandled exception' "$out" && [ "$status" -eq 0 ] && status=1
cat "$out"
rm -f "$out"
[ "$status" -eq 0 ] || echo "wine-run: $1 exited with status $status" >&2
exit $status
