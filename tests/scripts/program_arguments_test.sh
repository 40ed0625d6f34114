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
    # A refused fault says why.
    for fault in "manifest.json=hold|a path must start with \"/\"" "/m=delay:soon|bad fault delay:soon" \
                 "/m=boom|bad fault boom" "/m|takes PATH=FAULT"; do
      err=$(cd "$folder" && "$program" --root . --fault "${fault%%|*}" 2>&1 >/dev/null)
      grep -qxF "$name: --fault ${fault%%|*}: ${fault#*|}" <<<"$err" || fail "$name --fault ${fault%%|*}: $err"
    done
    # localhost is served: it resolves to loopback alone.
    err=$(cd "$folder" && "$program" --root . --host localhost --duration-ms 100 2>&1 >/dev/null)
    grep -qx "$name: stopped after 100 ms (--duration-ms)" <<<"$err" || fail "$name --host localhost: $err"
    err=$(cd "$folder" && "$program" --root . --host 192.0.2.1 --duration-ms 100 2>&1 >/dev/null)
    grep -q "^$name: refused host 192.0.2.1: only loopback" <<<"$err" || fail "$name --host 192.0.2.1: $err"
    # A certificate it cannot read is named.
    err=$(cd "$folder" && "$program" --root . --tls-cert "$work/no-cert.pem" --tls-key "$work/no-key.pem" \
      2>&1 >/dev/null)
    grep -qx "$name: cannot read the TLS certificate $work/no-cert.pem: No such file or directory" <<<"$err" ||
      fail "$name --tls-cert missing: $err"
  fi
  # A port another socket holds is named.
  if [ "$name" = corvane_voice_server ]; then
    python3 -c 'import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
open(sys.argv[1] + ".new", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
time.sleep(60)' "$work/held-port" &
    holder=$!
    for _ in $(seq 100); do [ -s "$work/held-port" ] && break; sleep 0.1; done
    port=$(cat "$work/held-port" 2>/dev/null)
    err=$(cd "$folder" && "$program" --port "$port" --duration-ms 100 2>&1 >/dev/null)
    kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
    grep -q "^$name: cannot bind 127.0.0.1:$port: Address already in use" <<<"$err" ||
      fail "$name on a taken port: $err"
  fi
done
[ "$failed" = 0 ] && echo "program arguments: $# programs ok"
exit "$failed"
