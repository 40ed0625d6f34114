#!/usr/bin/env bash
# Makes tone.mp3: 0.25 s of 880 Hz, mono, 44.1 kHz, with short fades.
# Needs python3 and lame (Debian "lame"); run from this folder.
set -euo pipefail
python3 - <<'PY' | lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m -b 64 - tone.mp3
import math, struct, sys
rate, seconds, hz = 44100, 0.25, 880.0
n = int(rate * seconds)
fade = int(rate * 0.01)
out = bytearray()
for i in range(n):
    gain = min(1.0, i / fade, (n - 1 - i) / fade)
    out += struct.pack('<h', int(0.5 * gain * 32767 * math.sin(2 * math.pi * hz * i / rate)))
sys.stdout.buffer.write(out)
PY
