#!/usr/bin/env bash
# ctest in a build folder whose test programs are not built (scripts/demo
# alone) says so once and runs nothing; once one is built, the tests run.
#   tests_built_test.sh SOURCE
set -euo pipefail
source="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A folder laid out as corvane_tests_built_check lays it: the check first,
# then a test that leaves a mark when it runs.
cat >"$work/CTestTestfile.cmake" <<TESTFILE
set(CORVANE_SUITE_FILES [[$work/a_suites.cmake;$work/b_suites.cmake]])
set(CORVANE_BUILD_DIR [[$work]])
include([[$source/cmake/tests_built.cmake]])
add_test(marks /bin/sh -c "touch $work/ran")
TESTFILE

status=0
out=$(cd "$work" && ctest 2>&1) || status=$?
[ "$status" != 0 ] || fail "nothing built: exit 0: $out"
[ "$(grep -c 'the tests are not built' <<<"$out")" = 1 ] || fail "nothing built: not said once: $out"
grep -qF "cmake --build $work" <<<"$out" || fail "nothing built: no way to build them: $out"
[ ! -e "$work/ran" ] || fail "nothing built: a test ran"

touch "$work/b_suites.cmake"
out=$(cd "$work" && ctest 2>&1) || fail "one program built: exit $?: $out"
[ -e "$work/ran" ] || fail "one program built: the test did not run: $out"
echo "tests built: ok"
