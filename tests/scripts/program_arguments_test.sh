#!/usr/bin/env bash
# Every program given: --help prints its usage on stdout with exit 0 and
# makes nothing (run in an empty folder); a bad argument is named on one
# line of stderr, "PROGRAM: ... ARGUMENT", with exit 2. The update server
# says when its time is up, and the range of a number out of it.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
for program in "$@"; do
  name=$(basename "$program")
  folder="$work/$name"
  mkdir "$folder"
  status=0
  out=$(cd "$folder" && "$program" --help 2>"$work/err") || status=$?
  [ "$status" = 0 ] || fail "$name --help: exit $status: $(cat "$work/err")"
  grep -q "^usage: $name" <<<"$out" || fail "$name --help: no usage on stdout: $out"
  [ -z "$(ls -A "$folder")" ] || fail "$name --help made $(ls -A "$folder")"
  status=0
  err=$(cd "$folder" && "$program" --no-such-flag 2>&1 >/dev/null) || status=$?
  [ "$status" = 2 ] || fail "$name --no-such-flag: exit $status: $err"
  grep -q "^$name: .*--no-such-flag" <<<"$err" || fail "$name --no-such-flag: no line names it: $err"
  # A server that stops by itself says so: else a client started later
  # only fails to connect.
  if [ "$name" = corvane_update_server ]; then
    err=$(cd "$folder" && "$program" --root . --duration-ms 100 2>&1 >/dev/null)
    grep -qx "$name: stopped after 100 ms (--duration-ms)" <<<"$err" || fail "$name stopped without a word: $err"
    # A number out of range names the range.
    err=$(cd "$folder" && "$program" --root . --duration-ms 700000 2>&1 >/dev/null)
    grep -qx "$name: --duration-ms takes a whole number from 1 to 600000, not 700000" <<<"$err" ||
      fail "$name --duration-ms 700000 names no range: $err"
  fi
done
[ "$failed" = 0 ] && echo "program arguments: $# programs ok"
exit "$failed"
