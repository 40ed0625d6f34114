#!/usr/bin/env bash
# The programs' debug information names no checkout: the compile cache
# serves one clone's objects to another, so a path of the checkout an object
# was first compiled in would send gdb, sanitizer traces and fuzz logs to
# another clone's files. Paths are relative to the checkout instead.
#   debug_paths_test.sh ROOT PROGRAM...
set -euo pipefail
root="$1"
shift
for program in "$@"; do
  named="$(readelf -p .debug_str -p .debug_line_str "$program" 2>/dev/null | grep -cF "$root" || true)"
  [ "$named" = 0 ] || {
    echo "FAIL: $program: $named debug strings name $root, as: $(readelf -p .debug_str -p .debug_line_str "$program" 2>/dev/null | grep -F "$root" | head -3 | sed -E 's/^ *\[ *[0-9a-f]+\] *//' | tr '\n' ' ')"
    exit 1
  }
  readelf -S "$program" | grep -q '\.debug_info' || { echo "FAIL: $program has no debug information"; exit 1; }
done
echo "debug paths: ok"
