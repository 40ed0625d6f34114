#!/usr/bin/env bash
# The voice server as a process: prints its port, answers IP discovery on
# loopback, stops by itself and writes its report; refuses a non-loopback host.
set -euo pipefail
server="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

"$server" --host 127.0.0.1 --duration-ms 1500 --report "$dir/report.json" > "$dir/out" &
pid=$!
for _ in $(seq 50); do [ -s "$dir/out" ] && break; sleep 0.05; done
port="$(head -1 "$dir/out" | grep -oE '[0-9]+$')"
[ -n "$port" ]

# One IP-discovery request (ssrc 0x01020304) and the 74-byte answer.
python3 - "$port" <<'PY'
import socket, struct, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(struct.pack(">HHI64sH", 1, 70, 0x01020304, b"", 0), ("127.0.0.1", port))
data, _ = s.recvfrom(100)
kind, length, ssrc = struct.unpack(">HHI", data[:8])
assert (len(data), kind, length, ssrc) == (74, 2, 70, 0x01020304), data
assert data[8:].split(b"\0")[0] == b"127.0.0.1"
PY

wait "$pid"
grep -q '"requestsSeen" : 1' "$dir/report.json"

if "$server" --host 192.0.2.1 --duration-ms 100 > /dev/null 2>&1; then
  echo "a non-loopback host was accepted" >&2
  exit 1
fi
echo ok
