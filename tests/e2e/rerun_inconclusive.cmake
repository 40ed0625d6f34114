# Runs PROGRAM with ARGS (a ;-list) up to RUNS times (default 3): a run that
# ends "RESULT inconclusive" (exit 3) met a machine that fell behind, not a
# fault, and runs again. Passes with the first "RESULT ok"; fails at once on
# any other end, and when every run was inconclusive. Each run's output is
# printed, so the test's own patterns see all of it.
if(NOT RUNS)
  set(RUNS 3)
endif()
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE code OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 100)
  message("${out}${err}")
  if(code STREQUAL "0" AND out MATCHES "(^|\n)RESULT ok\n")
    return()
  endif()
  if(NOT code STREQUAL "3" OR NOT out MATCHES "(^|\n)RESULT inconclusive: ([^\n]*)")
    message("run ${run} of ${RUNS} failed (exit ${code})")
    message(FATAL_ERROR "failed")
  endif()
  set(why "${CMAKE_MATCH_2}")
  if(run LESS RUNS)
    message("run ${run} of ${RUNS} inconclusive, running again: ${why}")
  endif()
endforeach()
# One line, as the program gives it (a fatal error's text is wrapped).
message("every run was inconclusive (${RUNS} of ${RUNS}), the last: ${why}")
message(FATAL_ERROR "inconclusive")
