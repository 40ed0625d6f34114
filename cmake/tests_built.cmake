# Included by ctest before the tests (corvane_tests_built_check in
# cmake/corvane.cmake sets CORVANE_SUITE_FILES, the files each test program
# writes once it is built). When no test program is built, as after
# scripts/demo alone, ctest stops with one message instead of failing every
# test for a missing program.
set(built FALSE)
foreach(file IN LISTS CORVANE_SUITE_FILES)
  if(EXISTS "${file}")
    set(built TRUE)
  endif()
endforeach()
if(NOT built)
  # The indented line is printed as it stands, never wrapped.
  message(FATAL_ERROR "the tests are not built (scripts/demo builds only its own programs); "
    "build them with\n  cmake --build ${CORVANE_BUILD_DIR}\nor build and run the suite with scripts/test --fast")
endif()
