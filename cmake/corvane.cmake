# corvane_pch(TARGET KIND) precompiles the headers most files include (only
# with CORVANE_PCH). Targets built with the same flags share one precompiled
# header, compiled once per build: KIND "library" (libraries and programs)
# reuses corvane_core's; "test" (unoptimised in a debug build, GoogleTest
# too) and "harness" (benchmarks and fuzz smoke runs: unoptimised, no
# GoogleTest) each reuse a small object library's, so building one test
# never builds another. TARGET must link corvane::core (the header is built
# with its definitions), and a target whose flags differ from its kind's (no
# sanitizers, say) must not join: GCC would refuse the header (-Winvalid-pch,
# an error under -Werror) and parse it as text.
function(corvane_pch target kind)
  if(NOT CORVANE_PCH)
    return()
  endif()
  if(kind STREQUAL "library")
    set(owner corvane_core)
    set(header ${PROJECT_SOURCE_DIR}/src/core/pch.h)
  elseif(kind STREQUAL "test")
    set(owner corvane_pch_test)
    set(header ${PROJECT_SOURCE_DIR}/tests/testing/pch.h)
  elseif(kind STREQUAL "harness")
    set(owner corvane_pch_harness)
    set(header ${PROJECT_SOURCE_DIR}/src/core/pch.h)
  else()
    message(FATAL_ERROR "corvane_pch: unknown kind ${kind}")
  endif()
  if(NOT TARGET ${owner})
    set(_empty ${CMAKE_BINARY_DIR}/pch/empty.cpp)
    file(CONFIGURE OUTPUT ${_empty} CONTENT "// Carries a precompiled header only.\n")
    add_library(${owner} OBJECT ${_empty})
    target_link_libraries(${owner} PRIVATE corvane::core)
    target_compile_options(${owner} PRIVATE $<$<CONFIG:Debug>:-O0>)
    if(kind STREQUAL "test")
      target_link_libraries(${owner} PRIVATE GTest::gmock)
    endif()
    target_precompile_headers(${owner} PRIVATE ${header})
  endif()
  # C sources (the generated Wayland protocol code) take no C++ header.
  get_target_property(_sources ${target} SOURCES)
  list(FILTER _sources INCLUDE REGEX "\\.c$")
  if(_sources)
    set_source_files_properties(${_sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  if(target STREQUAL owner)
    target_precompile_headers(${target} PRIVATE ${header})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# corvane_library(NAME DEPS...) builds src/NAME/*.cpp into corvane_NAME (alias corvane::NAME).
# Sources are globbed so a new file in a subsystem needs no build edit.
function(corvane_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(corvane_${name} STATIC ${_srcs})
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${ARGN})
  corvane_pch(corvane_${name} library)
endfunction()

# corvane_test(NAME DEPS... [LABELS EXTRA...]) builds tests/NAME/*.cpp into one
# GoogleTest executable, test_NAME, whose test cases CTest lists one by one
# (corvane_gtest_cases) with the label unit and any EXTRA.
function(corvane_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS")
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  target_link_libraries(test_${name} PRIVATE corvane::testing GTest::gmock_main ${arg_UNPARSED_ARGUMENTS})
  # The code under test is optimised as configured; the tests themselves are
  # mostly templates that run once, and unoptimised they build in about half
  # the time under the sanitizers.
  target_compile_options(test_${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  corvane_pch(test_${name} test)
  corvane_gtest_cases(test_${name} ${name} LABELS unit ${arg_LABELS} TIMEOUT 900)
endfunction()

# corvane_gtest_cases(TARGET PREFIX LABELS... TIMEOUT SECONDS) registers each
# test case of the GoogleTest program TARGET as its own CTest entry,
# PREFIX.Suite.Case, run in its own process: a failure, a timeout or a skip
# (GTEST_SKIP: CTest lists it as not run, which fails scripts/test.sh under
# CI) names the case, and no case passes or fails on what another one left
# behind. A process per case costs its start (a tenth of a second, sanitised),
# so a program's start must stay cheap. The cases are listed when ctest starts
# (PRE_TEST, again only after a relink), not after each link: a build never
# runs a test program (under ThreadSanitizer one may abort at start without
# scripts/tsan.sh's setarch).
function(corvane_gtest_cases target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "LABELS")
  include(GoogleTest)
  # NO_PRETTY_VALUES: a parameterised case is named by its parameter's name
  # alone, not followed by the bytes of its value.
  gtest_discover_tests(${target}
    TEST_PREFIX ${prefix}.
    EXTRA_ARGS --gtest_brief=1
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    # Listing starts a sanitised program; on a loaded machine that can take
    # more than the default 5 s.
    DISCOVERY_TIMEOUT 60)
  # The properties are set on the listed cases after the listing (a list of
  # labels would not survive gtest_discover_tests' PROPERTIES).
  set(_props ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${_props}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${arg_LABELS}\" TIMEOUT ${arg_TIMEOUT})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_props})
endfunction()

# corvane_bench(NAME DEPS...) builds one Google Benchmark executable and registers
# a one-iteration smoke run with CTest so benchmarks never rot.
function(corvane_bench name source)
  add_executable(bench_${name} ${source})
  target_link_libraries(bench_${name} PRIVATE benchmark::benchmark ${ARGN})
  # In a debug build a benchmark only proves it still runs (the smoke run):
  # its own loop is built unoptimised, like the tests.
  target_compile_options(bench_${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  corvane_pch(bench_${name} harness)
  add_test(NAME bench_smoke_${name} COMMAND bench_${name} --benchmark_min_time=0.001)
  set_tests_properties(bench_smoke_${name} PROPERTIES LABELS bench ENVIRONMENT "CORVANE_BENCH_SMOKE=1" TIMEOUT 600)
endfunction()
