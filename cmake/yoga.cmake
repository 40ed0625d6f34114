# Yoga, the flexbox engine: the C++ sources of the npm package yoga-layout,
# which scripts/install-deps fetches, verifies and unpacks outside the
# repository. Nothing of it is committed.
set(CORVANE_YOGA_DIR "${PROJECT_SOURCE_DIR}/build/_deps/yoga-layout-1.9.3"
    CACHE PATH "The unpacked yoga-layout 1.9.3 npm package")
if(NOT EXISTS "${CORVANE_YOGA_DIR}/sources/yoga/Yoga.cpp")
  message(FATAL_ERROR "Yoga sources not found in ${CORVANE_YOGA_DIR}: run scripts/install-deps")
endif()
file(GLOB _yoga_srcs CONFIGURE_DEPENDS "${CORVANE_YOGA_DIR}/sources/yoga/*.cpp")
add_library(corvane_yoga STATIC ${_yoga_srcs})
# Not our code: no warnings, and its headers are system headers to our code.
target_compile_options(corvane_yoga PRIVATE -w)
target_include_directories(corvane_yoga SYSTEM PUBLIC "${CORVANE_YOGA_DIR}/sources")
if(CORVANE_SANITIZE MATCHES "^(asan|fuzz)$")
  # Yoga 1.9.3 keeps (YGDirection)-1 as "no direction yet" and
  # (YGMeasureMode)-1 as "nothing measured yet", and reads them back on the
  # first layout; the enum check would stop there. Everything else in it
  # stays checked.
  target_compile_options(corvane_yoga PRIVATE -fno-sanitize=enum)
endif()
