#!/usr/bin/env bash
# The scripts in a scratch copy of the project whose install-deps, build and
# cmake are stand-ins that leave a mark: --help answers with exit 0 before
# anything, scripts/demo and scripts/bench refuse a bad flag before they
# build, scripts/bench FILTER builds only the programs it picks, and
# scripts/fuzz (with stand-in fuzzers) keeps to CORVANE_JOBS processes,
# refuses 0 seconds and a flag, counts a time-out only when it repeats alone
# and prints every target's line on an interrupt; install-deps and
# scripts/test name a
# bad argument, scripts/demo says it was interrupted while the deps install,
# and scripts/test retries only call scenarios that were inconclusive every
# time.
set -euo pipefail
source="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bin" "$work/tests/fuzz" "$work/build/fuzz/tests/fuzz"
cp "$source"/scripts/{demo,test,build,ci-time,bench,fuzz} "$work/scripts/"
for stand in scripts/install-deps bin/cmake bin/clang++ bin/taskset; do
  printf '#!/bin/sh\necho "$0 $*" >>"%s/marks"\n' "$work" >"$work/$stand"
  chmod +x "$work/$stand"
done
export PATH="$work/bin:$PATH"

fail() { echo "FAIL: $*"; exit 1; }
unmarked() { [ ! -e "$work/marks" ] || fail "$1 started work: $(cat "$work/marks")"; }

for script in demo test build ci-time bench fuzz; do
  for flag in --help -h; do
    status=0
    out=$("$work/scripts/$script" "$flag" 2>&1) || status=$?
    [ "$status" = 0 ] || fail "$script $flag: exit $status: $out"
    grep -q "scripts/$script" <<<"$out" || fail "$script $flag names no scripts/$script: $out"
  done
  unmarked "$script --help"
done

# Bad flags: exit 2, the usage of scripts/demo, and nothing built.
while IFS='|' read -r args expected; do
  status=0
  read -ra list <<<"$args"
  out=$("$work/scripts/demo" "${list[@]}" 2>&1) || status=$?
  [ "$status" = 2 ] || fail "demo $args: exit $status: $out"
  grep -qF -- "$expected" <<<"$out" || fail "demo $args: missing \"$expected\": $out"
  grep -q '^usage: scripts/demo ' <<<"$out" || fail "demo $args: no usage: $out"
done <<'CASES'
--bogus|scripts/demo: bad argument --bogus
--out|scripts/demo: --out needs a value
--out x --voice-port 70000|--voice-port takes a whole number from 0 to 65535, not 70000
--update-port -1|--update-port takes a whole number from 0 to 65535, not -1
--voice-port 80 --help-me|bad argument --help-me
CASES
for args in "--bogus-mode" "--fast extra"; do
  status=0
  "$work/scripts/test" $args >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "test $args: exit $status"
done
mkdir -p "$work/bench"
printf 'BENCHMARK(BM_CrypterEncrypt);\n' >"$work/bench/packet_crypter_bench.cc"
for args in "--bogus" "--sumary" "crypter --benchmark_min_time=0.1 extra" "--summary --seconds"; do
  status=0
  read -ra list <<<"$args"
  out=$("$work/scripts/bench" "${list[@]}" 2>&1) || status=$?
  [ "$status" = 2 ] || fail "bench $args: exit $status: $out"
  grep -q '^bench: ' <<<"$out" || fail "bench $args: no reason: $out"
done
status=0
"$work/scripts/build" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "build without arguments: exit $status"
status=0
out=$("$work/scripts/build" "$work/build/typo" relwithdebinfo 2>&1) || status=$?
[ "$status" = 2 ] || fail "build with an unknown type: exit $status: $out"
grep -q '^scripts/build: unknown build type relwithdebinfo' <<<"$out" || fail "build with an unknown type: $out"
[ ! -e "$work/build/typo" ] || fail "build with an unknown type made its folder"
unmarked "a refused flag"

# scripts/bench FILTER builds the programs it picks and nothing else.
printf 'BENCHMARK(BM_Analyzer);\n' >"$work/bench/audio_analyzer_bench.cc"
"$work/scripts/bench" crypter >/dev/null 2>&1 || true
builds=$(grep -e ' --build ' "$work/marks" || true)
grep -q ' --target packet_crypter_bench$' <<<"$builds" || fail "bench crypter: builds: $builds"
[ "$(wc -l <<<"$builds")" = 1 ] || fail "bench crypter: builds: $builds"
rm "$work/marks"
# It ends with the count of goals met and not met.
mkdir -p "$work/build/bench/bench"
cat >"$work/build/bench/bench/packet_crypter_bench" <<'BENCH'
#!/bin/sh
echo "figure encrypt (ratio): 1.01; goal <= 1.05: met"
echo "figure decrypt (ratio): 1.07; goal <= 1.05: not met"
echo "figure open (ns): 300"
BENCH
chmod +x "$work/build/bench/bench/packet_crypter_bench"
out=$("$work/scripts/bench" crypter 2>&1) || fail "bench crypter: exit $?: $out"
[ "$(tail -1 <<<"$out")" = "bench: goals met: 1, not met: 1, figures without a goal: 1; every program ran" ] ||
  fail "bench crypter: no count of goals: $out"
rm -rf "$work/build/bench" "$work/marks"

# scripts/fuzz: three stand-in targets whose fuzzers count the processes
# running at once, print libFuzzer's status lines and stop on their time or
# on SIGINT (exit 72, as libFuzzer does). With STANDIN_TIMEOUT set they
# leave a time-out input and exit 70, as libFuzzer does; that input run
# alone times out again only with STANDIN_TIMEOUT=repeats.
for name in alpha beta gamma; do
  touch "$work/tests/fuzz/${name}_fuzz.cc"
  # Python, as libFuzzer, takes SIGINT even where the shell that started it
  # in the background ignores it.
  cat >"$work/build/fuzz/tests/fuzz/corvane_${name}_fuzz" <<FUZZER
#!/usr/bin/env python3
import glob, os, signal, subprocess, sys, time
mark = "$work/running.%d" % os.getpid()
os.mkdir(mark)
with open("$work/concurrent", "a") as f:
    f.write("%d\\n" % len(glob.glob("$work/running.*")))
def stop(code):
    os.rmdir(mark)
    print("#99 DONE cov: 7 ft: 9 corp: 1/1b", flush=True)
    sys.exit(code)
signal.signal(signal.SIGINT, lambda *_: stop(72))
signal.signal(signal.SIGTERM, lambda *_: stop(72))
timeout = os.environ.get("STANDIN_TIMEOUT")
seconds = [int(a.split("=")[1]) for a in sys.argv if a.startswith("-max_total_time=")]
if not seconds:
    os.rmdir(mark)
    sys.exit(70 if timeout == "repeats" else 0)
print("#1 INITED cov: 5 ft: 6 corp: 1/1b", flush=True)
# With STANDIN_FORK, as libFuzzer's -fork parent: a child fuzzes, and the
# parent takes no SIGINT while it waits for it; on SIGTERM it dies of
# SIGPIPE, as libFuzzer's does once its children are gone.
def broken_pipe(*_):
    os.rmdir(mark)
    print("#99 DONE cov: 7 ft: 9 corp: 1/1b", flush=True)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
if os.environ.get("STANDIN_FORK") and any(a.startswith("-fork=") for a in sys.argv):
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    open("$work/fork-child", "w").write("%d" % child.pid)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, broken_pipe)
# With STANDIN_EARLY, the run ends after a second, as one a stalled unit
# ended.
time.sleep(1 if os.environ.get("STANDIN_EARLY") else seconds[0])
if timeout:
    prefix = [a.split("=", 1)[1] for a in sys.argv if a.startswith("-artifact_prefix=")][0]
    open(prefix + "timeout-0a1b", "w").write("slow")
    stop(70)
stop(0)
FUZZER
  chmod +x "$work/build/fuzz/tests/fuzz/corvane_${name}_fuzz"
done
status=0
out=$("$work/scripts/fuzz" 0 2>&1) || status=$?
[ "$status" = 2 ] && grep -q 'at least 1 second' <<<"$out" || fail "fuzz 0: exit $status: $out"
status=0
out=$("$work/scripts/fuzz" -5 2>&1) || status=$?
[ "$status" = 2 ] && grep -q '^fuzz: bad argument -5 ' <<<"$out" || fail "fuzz -5: exit $status: $out"
unmarked "fuzz 0"

status=0
out=$(CORVANE_JOBS=2 "$work/scripts/fuzz" 1 2>&1) || status=$?
[ "$status" = 0 ] || fail "fuzz: exit $status: $out"
grep -q '3 targets, at most 2 processes at once (CORVANE_JOBS): 2 waves of 1 s' <<<"$out" || fail "fuzz: $out"
[ "$(sort -n "$work/concurrent" | tail -1)" -le 2 ] || fail "fuzz ran $(sort -n "$work/concurrent" | tail -1) at once"
for name in alpha beta gamma; do
  grep -q "^fuzz: $name: 99 runs, coverage 7 edges (9 features), 1 inputs in the corpus (0 kept in build/fuzz/corpus/$name), 0 findings$" <<<"$out" ||
    fail "fuzz: no line for $name: $out"
done

# A time-out that runs in time alone afterwards is a stalled machine, not a
# finding; one that repeats is.
status=0
out=$(STANDIN_TIMEOUT=stalls "$work/scripts/fuzz" 1 alpha 2>&1) || status=$?
[ "$status" = 0 ] || fail "fuzz, a stalled time-out: exit $status: $out"
grep -q "^fuzz: alpha: .* 0 findings (1 time-outs ran in time alone: the machine stalled; inputs in build/fuzz/stalled/alpha/)$" <<<"$out" ||
  fail "fuzz, a stalled time-out: $out"
[ -f "$work/build/fuzz/stalled/alpha/timeout-0a1b" ] || fail "fuzz: the stalled input was not kept"
status=0
out=$(STANDIN_TIMEOUT=repeats "$work/scripts/fuzz" 1 alpha 2>&1) || status=$?
[ "$status" = 1 ] || fail "fuzz, a repeated time-out: exit $status: $out"
grep -q "^fuzz: alpha: .* 1 findings: FAILED (exit status 70;" <<<"$out" || fail "fuzz, a repeated time-out: $out"
rm -rf "$work/build/fuzz/findings" "$work/build/fuzz/stalled"

# An interrupt in the first wave: both running targets report, the third
# was not run, exit 130.
# Job control, so the background script takes SIGINT as from a terminal.
rm -f "$work/concurrent"
set -m
CORVANE_JOBS=2 "$work/scripts/fuzz" 30 >"$work/fuzz.out" 2>&1 &
fuzz=$!
set +m
for ((i = 0; i < 100; i++)); do
  [ "$(cat "$work/concurrent" 2>/dev/null | wc -l)" = 2 ] && break
  sleep 0.1
done
kill -INT "$fuzz"
status=0
wait "$fuzz" || status=$?
out=$(cat "$work/fuzz.out")
[ "$status" = 130 ] || fail "fuzz interrupted: exit $status: $out"
for name in alpha beta; do
  grep -q "^fuzz: $name: 99 runs, coverage 7 edges (9 features), 1 inputs in the corpus (0 kept in build/fuzz/corpus/$name), 0 findings$" <<<"$out" ||
    fail "fuzz interrupted: no line for $name: $out"
done
grep -q '^fuzz: gamma: not run (interrupted)$' <<<"$out" || fail "fuzz interrupted: gamma: $out"

# A run that ends well before its slot says how much of it ran.
status=0
out=$(STANDIN_EARLY=1 "$work/scripts/fuzz" 20 alpha 2>&1) || status=$?
[ "$status" = 0 ] || fail "fuzz, an early end: exit $status: $out"
grep -q "^fuzz: alpha: .* 0 findings (it ran [12] s of its 20 s slot; see build/fuzz/alpha.log)$" <<<"$out" ||
  fail "fuzz, an early end: $out"

# Ctrl-C reaches a -fork parent that ignores SIGINT, and its children: the
# run stops long before its slot, with its line.
rm -f "$work/concurrent" "$work/fork-child"
set -m
STANDIN_FORK=1 CORVANE_JOBS=2 "$work/scripts/fuzz" 300 alpha >"$work/fuzz.out" 2>&1 &
fuzz=$!
set +m
for ((i = 0; i < 100; i++)); do
  [ -s "$work/fork-child" ] && break
  sleep 0.1
done
[ -s "$work/fork-child" ] || fail "fuzz -fork: no child started: $(cat "$work/fuzz.out")"
kill -INT "$fuzz"
for ((i = 0; i < 600; i++)); do
  kill -0 "$fuzz" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$fuzz" 2>/dev/null; then
  kill -KILL -- "-$fuzz" 2>/dev/null || true
  fail "fuzz -fork: still running a minute after Ctrl-C: $(cat "$work/fuzz.out")"
fi
status=0
wait "$fuzz" || status=$?
out=$(cat "$work/fuzz.out")
[ "$status" = 130 ] || fail "fuzz -fork interrupted: exit $status: $out"
grep -q "^fuzz: alpha: 99 runs, .* 0 findings$" <<<"$out" || fail "fuzz -fork interrupted: no line: $out"
# A child that ended may wait as a zombie for its new parent to reap it.
case "$(ps -o stat= -p "$(cat "$work/fork-child")" || true)" in
  "" | Z*) ;;
  *) fail "fuzz -fork interrupted: the child runs on" ;;
esac

# install-deps: --help and a bad argument before anything is installed.
out=$("$source/scripts/install-deps" --help) || fail "install-deps --help: exit $?"
grep -q '^scripts/install-deps: ' <<<"$out" || fail "install-deps --help: $out"
status=0
out=$("$source/scripts/install-deps" --bogus 2>&1) || status=$?
[ "$status" = 2 ] && grep -q '^install-deps: bad argument --bogus' <<<"$out" ||
  fail "install-deps --bogus: exit $status: $out"
status=0
out=$("$work/scripts/test" --bogus 2>&1) || status=$?
[ "$status" = 2 ] && grep -q '^scripts/test: bad argument --bogus$' <<<"$out" ||
  fail "test --bogus: exit $status: $out"

# Ctrl-C while scripts/demo installs the deps: its interrupt line, exit 130.
printf '#!/bin/sh\ntouch "%s/deps-started"\nexec sleep 30\n' "$work" >"$work/scripts/install-deps"
set -m
"$work/scripts/demo" >"$work/demo.out" 2>&1 &
demo=$!
set +m
for ((i = 0; i < 100; i++)); do
  [ -e "$work/deps-started" ] && break
  sleep 0.1
done
kill -INT -- "-$demo"
status=0
wait "$demo" || status=$?
[ "$status" = 130 ] && grep -qx 'demo: interrupted' "$work/demo.out" ||
  fail "demo interrupted: exit $status: $(cat "$work/demo.out")"

# scripts/test's retry: a stand-in ctest fails the case's tests with its
# log; only call scenarios that were inconclusive every time run once more.
printf '#!/bin/sh\n' >"$work/scripts/install-deps"
mkdir -p "$work/build/release"
cat >"$work/bin/ctest" <<CTEST
#!/bin/sh
echo "ctest \$*" >>"$work/ctest.calls"
case "\$*" in *--rerun-failed*) exit 0 ;; esac
mkdir -p Testing/Temporary
cp "$work/case.failed" Testing/Temporary/LastTestsFailed.log
cp "$work/case.log" Testing/Temporary/LastTest.log
exit 8
CTEST
chmod +x "$work/bin/ctest"
# A test's section of ctest's log: its name and last output line.
section() {
  printf '%s/9 Test: %s\nCommand: "cmake"\nOutput:\n----\n%s\n<end of output>\nTest time =   1.00 sec\n----\nTest Failed.\n"%s" end time: now\n' \
    "$1" "$2" "$3" "$2"
}
inconclusive='every run was inconclusive (3 of 3), the last: the machine fell behind: B 900 ms'
while IFS='|' read -r name failed reruns; do
  rm -f "$work/ctest.calls" "$work/case.log"
  : >"$work/case.failed"
  for test in $failed; do
    case "$test" in
      *:inconclusive) line="$inconclusive" ;;
      *) line='run 1 of 3 failed (exit 1)' ;;
    esac
    section 3 "${test%%:*}" "$line" >>"$work/case.log"
    echo "3:${test%%:*}" >>"$work/case.failed"
  done
  status=0
  out=$("$work/scripts/test" --fast 2>&1) || status=$?
  made=$(grep -c -- --rerun-failed "$work/ctest.calls" || true)
  [ "$made" = "$reruns" ] || fail "test retry, $name: $made reruns, expected $reruns: $out"
  if [ "$reruns" = 1 ]; then
    [ "$status" = 0 ] && grep -q 'once more, alone: CallScenario.Loss' <<<"$out" ||
      fail "test retry, $name: exit $status: $out"
  else
    [ "$status" != 0 ] || fail "test retry, $name: passed: $out"
  fi
done <<'CASES'
inconclusive every time|CallScenario.Loss:inconclusive|1
a stream fault|CallScenario.Loss:fault|0
with another failure|CallScenario.Loss:inconclusive UserTest.Table:fault|0
inconclusive beside a stream fault|CallScenario.Loss:inconclusive CallScenario.Plain:fault|0
CASES
echo "scripts: ok"
