# cmake -D TEST_EXECUTABLE=<program> -D CTEST_FILE=<file> [-D TEST_ENVIRONMENT=<mods>]
#       -P gtest_suites.cmake
# Writes <file>: one ctest test per GoogleTest suite of <program>, which runs
# that suite's tests in one process. A launch of a test program costs more
# than most of its tests (over a hundred shared libraries to bind; under the
# sanitizers, their set-up too), so a test a launch spent most of the suite's
# time starting programs. A suite named "...Child" runs only as another
# test's child process.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_filter=-*Child.*"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} could not list its tests (${status}):\n${listing}${errors}")
endif()

# The listing's comments (a parameter's value) may hold anything: keep
# only what a list can carry.
string(REGEX REPLACE "[;[\\]]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(text "# generated from ${TEST_EXECUTABLE} --gtest_list_tests\n")
foreach(suite IN LISTS suites)
  set(count ${count_${suite}})
  # Each test keeps the two minutes it had alone, up to a quarter of an
  # hour a suite; the largest suites start first.
  math(EXPR timeout "120 * ${count}")
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  string(APPEND text
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${timeout} COST ${count}")
  if(TEST_ENVIRONMENT)
    string(APPEND text " ENVIRONMENT_MODIFICATION [==[${TEST_ENVIRONMENT}]==]")
  endif()
  string(APPEND text ")\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
