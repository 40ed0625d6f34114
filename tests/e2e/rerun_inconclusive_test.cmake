# rerun_inconclusive.cmake against a stand-in program that ends each run as
# its table row says: how many runs it makes, and whether it passes.
# cmake -DSCRIPT=rerun_inconclusive.cmake -DWORK=DIR -P this
cmake_minimum_required(VERSION 3.25)
set(cases
  "ok|1|0|RESULT ok"
  "inconclusive,ok|2|0|run 1 of 3 inconclusive, running again: the machine fell behind: run 1"
  "inconclusive,inconclusive,inconclusive|3|1|every run was inconclusive \\(3 of 3\\), the last: the machine fell behind: run 3"
  "inconclusive,fail|2|1|run 2 of 3 failed \\(exit 1\\)"
  "fail,ok|1|1|run 1 of 3 failed \\(exit 1\\)"
  # The old tool's end for a loaded machine: a failure like any other.
  "unreadable,ok|1|1|run 1 of 3 failed \\(exit 1\\)"
  # "RESULT ok" from a run that then crashed is no pass.
  "crash,ok|1|1|run 1 of 3 failed \\(exit 134\\)")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(program "${WORK}/stand_in.sh")
file(WRITE "${program}" [=[#!/bin/sh
n=$(($(cat "$0.count" 2>/dev/null || echo 0) + 1))
echo "$n" > "$0.count"
echo '{ "legs": [] }'
case "$(sed -n "${n}p" "$0.outcomes")" in
  ok) echo 'RESULT ok'; exit 0 ;;
  inconclusive) echo "RESULT inconclusive: the machine fell behind: run $n"; exit 3 ;;
  unreadable) echo "RESULT fail: the machine fell behind: run $n"; exit 1 ;;
  crash) echo 'RESULT ok'; exit 134 ;;
  *) echo 'RESULT fail: B heard nothing'; exit 1 ;;
esac
]=])
file(CHMOD "${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 outcomes)
  list(GET parts 1 runs)
  list(GET parts 2 code)
  list(GET parts 3 expected)
  string(REPLACE "," "\n" lines "${outcomes}")
  file(WRITE "${program}.outcomes" "${lines}\n")
  file(REMOVE "${program}.count")
  execute_process(COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DARGS=--seconds\;6 -P ${SCRIPT}
                  RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  file(READ "${program}.count" made)
  string(STRIP "${made}" made)
  if(NOT got STREQUAL code OR NOT made STREQUAL runs OR NOT "${out}${err}" MATCHES "${expected}")
    message("FAIL ${outcomes}: exit ${got} after ${made} runs, expected exit ${code} after ${runs}"
            " and output matching '${expected}'; the output:\n${out}${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "rerun_inconclusive.cmake failed a case")
endif()
message("rerun_inconclusive.cmake: every case as expected")
