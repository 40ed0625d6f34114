#!/usr/bin/env bash
# `scripts/bench --summary` against stand-in benchmark programs in a scratch
# copy of the project: every figure lands in the table with its verdict; a
# program that fails, hangs or prints nothing, and a goal with no figure, show
# as such; the rest of docs/performance.md stays, and a second run replaces
# the section instead of adding one. Then the answers given before any build.
set -euo pipefail
source="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/docs" "$work/build/bench/bench"
cp "$source/scripts/bench" "$work/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/install-deps"
cp "$work/scripts/install-deps" "$work/scripts/build"
printf '# Performance figures\n\nIntro.\n\n## Goals\nkept\n' >"$work/docs/performance.md"
bench="$work/build/bench/bench"
cat >"$bench/a_bench" <<'PROGRAM'
#!/bin/sh
echo "figure BM_X / BM_Y (ratio): 0.02; goal <= 0.3: met"
echo "figure BM_X - BM_Y (us): 12.5; goal <= 0.5: not met"
echo "figure BM_Z / BM_W (ratio): none; goal <= 2: not met"
echo "figure BM_V / BM_U (ratio): 1.7"
PROGRAM
printf '#!/bin/sh\necho "figure BM_A (ms): 3; goal < 4: met"\nexit 3\n' >"$bench/b_bench"
printf '#!/bin/sh\necho no figures here\n' >"$bench/c_bench"
printf '#!/bin/sh\nexec sleep 30\n' >"$bench/d_bench"
chmod +x "$work"/scripts/* "$bench"/*

fail() { echo "FAIL: $*"; cat "$work/docs/performance.md"; exit 1; }
expect() { grep -qF -- "$1" "$work/docs/performance.md" || fail "missing: $1"; }

for run in 1 2; do
  status=0
  CORVANE_BENCH_LIMIT=2 "$work/scripts/bench" --summary >"$work/out.txt" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "exit status $status with failed programs"
done
expect '| a_bench | BM_X / BM_Y | 0.02 | `<= 0.3` | met |'
expect '| a_bench | BM_X - BM_Y | 12.5 us | `<= 0.5 us` | **not met** |'
expect '| a_bench | BM_Z / BM_W | none | `<= 2` | **no figure** |'
expect '| a_bench | BM_V / BM_U | 1.7 | - | - |'
expect '| b_bench | BM_A | 3 ms | `< 4 ms` | met |'
expect '| b_bench | - | - | - | **failed: exit status 3** |'
expect '| c_bench | - | - | - | **failed: no figure printed** |'
expect '| d_bench | - | - | - | **failed: stopped after 2 s** |'
expect "on $(getconf _NPROCESSORS_ONLN) cores, load average"
expect '2 goals met, 1 not met, 1 figures not measured, 3 programs failed; 1 figures without a goal.'
expect 'Intro.'
expect 'kept'
[ "$(grep -c '^## Every figure against its goal' "$work/docs/performance.md")" = 1 ] || fail "section twice"
# The section sits before the first heading below the title.
[ "$(grep -n '^## ' "$work/docs/performance.md" | head -1 | cut -d: -f2)" = "## Every figure against its goal" ] ||
  fail "section not first"

# --help answers without building (the stand-in build would leave a mark);
# a filter that matches no program (names taken from the sources, without
# regard to case) says so, names the programs and exits 2.
printf '#!/bin/sh\ntouch "%s/built"\n' "$work" >"$work/scripts/build"
mkdir -p "$work/bench"
printf 'BENCHMARK(BM_CrypterEncrypt);\n' >"$work/bench/packet_crypter_bench.cc"
"$work/scripts/bench" --help | grep -q '^scripts/bench \[FILTER\]' || fail "--help"
status=0
message=$("$work/scripts/bench" nothingmatches 2>&1) || status=$?
[ "$status" = 2 ] && [ "$message" = "bench: no benchmark matches nothingmatches (programs: packet_crypter_bench)" ] ||
  fail "nothingmatches: exit $status: $message"
[ ! -e "$work/built" ] || fail "built before answering"
echo "bench summary: ok"
