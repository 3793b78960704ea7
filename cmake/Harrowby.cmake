# Build helpers shared by every folder.
#
# harrowby_subsystem(<name> [DEPS ...] [TEST_DEPS ...] [BENCH_DEPS ...] [EXCLUDE files...])
#   The usual folder: one static library <name> from the folder's sources,
#   one GoogleTest binary <name>_test from its *_test.cpp files and, when
#   benchmarks are on, one benchmark binary <name>_bench from its *_bench.cpp
#   files. TEST_DEPS and BENCH_DEPS are linked only to those binaries.
#
# The pieces, for folders that need another shape:
#   harrowby_library(<name> [SOURCES files...] [EXCLUDE files...] [DEPS ...])
#     Without SOURCES, every *.cpp of the folder that is not a test, test
#     support (*_testing.cpp) or a benchmark (minus EXCLUDE).
#   harrowby_tests(<binary> [DEPS ...])
#     Every *_test.cpp and *_testing.cpp (support code only tests use).
#   harrowby_benchmarks(<binary> [DEPS ...])
#
# New files in a folder are picked up on the next build.

set(HARROWBY_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough -Werror)

# GCC 12 reports null dereferences, overlapping copies and out-of-range
# accesses inside the standard library's inlined string and vector code at
# -O3 that cannot happen; optimised builds keep those warnings without
# failing on them (debug builds, which the tests use, still do).
set(HARROWBY_RELEASE_NOISE -Wno-error=null-dereference -Wno-error=restrict
  -Wno-error=stringop-overflow -Wno-error=array-bounds)
function(harrowby_warnings target)
  target_compile_options(${target} PRIVATE ${HARROWBY_WARNINGS}
    "$<$<CONFIG:Release>:${HARROWBY_RELEASE_NOISE}>")
endfunction()

function(harrowby_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_(test|testing|bench)\\.cpp$")
    if(ARG_EXCLUDE)
      list(REMOVE_ITEM sources ${ARG_EXCLUDE})
    endif()
  endif()
  if(NOT sources)
    # A folder whose first sources have not arrived yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  harrowby_warnings(${name})
endfunction()

function(harrowby_tests binary)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.cpp)
  if(NOT HARROWBY_TESTS OR NOT tests)
    return()
  endif()
  add_executable(${binary} ${tests} ${support})
  target_link_libraries(${binary} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  harrowby_warnings(${binary})
  # Test sources compile without optimisation (the code under test keeps the
  # build's level): a third less compile time, a little more test time.
  target_compile_options(${binary} PRIVATE $<$<CONFIG:Debug>:-O0>)
  # Engine state (run journals, the request ledger) that a test does not
  # place itself stays inside the build tree, never in the user's home.
  gtest_discover_tests(${binary} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 300
                                  ENVIRONMENT "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()

function(harrowby_benchmarks binary)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  if(NOT HARROWBY_BENCHMARKS OR NOT benches)
    return()
  endif()
  add_executable(${binary} ${benches})
  target_link_libraries(${binary} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  harrowby_warnings(${binary})
endfunction()

function(harrowby_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;BENCH_DEPS;EXCLUDE" ${ARGN})
  harrowby_library(${name} EXCLUDE ${ARG_EXCLUDE} DEPS ${ARG_DEPS})
  harrowby_tests(${name}_test DEPS ${name} ${ARG_TEST_DEPS})
  harrowby_benchmarks(${name}_bench DEPS ${name} ${ARG_BENCH_DEPS})
endfunction()
