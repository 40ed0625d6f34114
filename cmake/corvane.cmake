# corvane_library(<target> DIRS <dir>... [DEPS <target>...])
# One library per folder; its sources are the .cc files found under the given
# folders, so adding a file needs no edit here. A program's `main.cc` is never
# part of a library (a program folder inside a library folder has its own
# CMakeLists.txt).
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    corvane_unity_later(${name} ${CORVANE_UNITY_LIBRARIES})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# corvane_test(<target> DIRS <dir>... DEPS <target>...)
# One GoogleTest program per test folder. No precompiled headers: they save
# a fifth of a test file's compile time, but GCC's are not reproducible, so
# every file that uses one would miss the compile cache in a fresh clone.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # Test programs are built for build speed: line tables are all their
  # backtraces need (a third of the compile time is full debug info), and
  # test code runs unoptimised, as in the sanitizer builds (-O0 compiles a
  # unit of test files in two thirds to four fifths of -O1's time); the code
  # under test keeps the build's flags.
  target_compile_options(${name} PRIVATE -g1 $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
  corvane_unity_later(${name} ${CORVANE_UNITY_TESTS})
  set(environment)
  if(CORVANE_SANITIZE STREQUAL "tsan")
    # ThreadSanitizer holds signals back until instrumented code runs (the
    # script runtime's time limit polls anyway), so a thread parked inside
    # the library (its waits are ignored, tsan.supp) never takes one: a
    # concurrent collector suspends the script thread by signal while that
    # thread waits for the collector, and both wait forever. Without
    # concurrent collection the thread that needs the collection runs it
    # itself.
    set(environment JSC_useConcurrentGC=set:0)
  endif()
  # One ctest test per suite, listed from the program once it is built
  # (cmake/gtest_suites.cmake).
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D CTEST_FILE=${suites_file}
            -D TEST_ENVIRONMENT=${environment} -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY CORVANE_SUITE_FILES ${suites_file})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [[${suites_file}]])
  include([[${suites_file}]])
"
    "else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# corvane_tests_built_check()
# After every corvane_test of the folder: ctest reads first whether any test
# program is built (cmake/tests_built.cmake), and says so once if none is.
function(corvane_tests_built_check)
  get_property(files GLOBAL PROPERTY CORVANE_SUITE_FILES)
  set(check ${CMAKE_CURRENT_BINARY_DIR}/tests_built.cmake)
  file(WRITE ${check} "set(CORVANE_SUITE_FILES [[${files}]])\n"
    "set(CORVANE_BUILD_DIR [[${PROJECT_BINARY_DIR}]])\n"
    "include([[${PROJECT_SOURCE_DIR}/cmake/tests_built.cmake]])\n")
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${check} ${includes})
endfunction()

# corvane_unity_later(<target> <batch>)
# A unity build of <target> (below) when <batch> is more than 1, made at the
# end of the folder, once every file's properties are set.
function(corvane_unity_later target batch)
  if(batch GREATER 1)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL corvane_unity_sources [[${target}]] ${batch})")
  endif()
endfunction()

# corvane_unity_sources(<target> <batch>)
# A unity build of <target>: its files compiled <batch> at a time, each batch
# one generated file that includes them (most of a test file's compile time
# is parsing the same headers). The generated files name the sources
# relative to the source root, so they read alike in every clone and a fresh
# clone hits the compile cache (CMake's own unity build writes absolute
# paths). A file with flags of its own, or marked SKIP_UNITY_BUILD_INCLUSION
# (it defines a helper another file defines too), compiles alone.
function(corvane_unity_sources target batch)
  get_target_property(srcs ${target} SOURCES)
  set(alone)
  set(together)
  foreach(src IN LISTS srcs)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(options ${src} COMPILE_OPTIONS)
    get_source_file_property(definitions ${src} COMPILE_DEFINITIONS)
    # C files, and files made in the build, compile alone too.
    string(FIND "${src}" "${PROJECT_BINARY_DIR}/" in_build)
    string(FIND "${src}" "${PROJECT_SOURCE_DIR}/" in_source)
    if(skip OR options OR definitions OR NOT src MATCHES "\\.cc$" OR in_build EQUAL 0
       OR NOT in_source EQUAL 0)
      list(APPEND alone ${src})
    else()
      list(APPEND together ${src})
    endif()
  endforeach()
  set(index 0)
  set(unity)
  while(together)
    set(text "/* generated: ${target}'s files compiled together */\n")
    foreach(i RANGE 1 ${batch})
      if(NOT together)
        break()
      endif()
      list(POP_FRONT together src)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${src})
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/unity_${index}.cc)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    list(APPEND unity ${file})
    math(EXPR index "${index} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${unity})
endfunction()

# corvane_path_strings(<target> <header> <namespace> <name> <path>...)
# Adds to <target> a small generated file that defines, for each pair, the
# string `const char <namespace>::<name>[]` holding <path> (generator
# expressions allowed), as <header> declares them. Paths of the checkout or
# the build go only there: a file whose flags or text name them misses the
# compile cache in every fresh clone.
function(corvane_path_strings target header namespace)
  set(text "#include \"${header}\"\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    string(APPEND text "const char ${namespace}::${name}[] = \"${path}\";\n")
  endwhile()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_paths.cc")
  file(GENERATE OUTPUT "${file}" CONTENT "${text}")
  target_sources(${target} PRIVATE "${file}")
endfunction()
