# Helpers shared by every library directory.
#
# oxa_library(NAME [DEPS lib...])
#   A static library from <dir>/src/**/*.cpp with public headers in <dir>/include.
#   The <dir>/tests/*_test.cpp files make the test program NAME_tests (GoogleTest), each
#   test case registered with ctest; other sources under tests/ are shared support.
#   [SEPARATE_TESTS base...] keeps the named files programs of their own (NAME_<base>).
#   [OWN_SUPPORT base...] leaves the named support files under tests/ out of
#   NAME_testsupport: the caller makes them a target of their own, for other libraries'
#   test programs to link without NAME's whole support.
# oxa_whole_program_test(EXE PREFIX)
#   One more ctest entry that runs the test program EXE whole, shuffled (below).
# oxa_fuzzer(NAME SOURCE src [DEPS lib...])
#   With OXA_FUZZ (clang) a libFuzzer program, listed for scripts/fuzz.sh; otherwise the
#   same entry point linked with a replay driver and a ctest that replays its kept corpus.
#   Its inputs live beside its CMakeLists.txt: the named seeds in fuzz/corpus/NAME/, the
#   grown coverage corpus as one archive fuzz/corpus/NAME_seed_corpus.zip (scripts/fuzz.sh
#   unpacks, grows, minimises and packs it again) and every input that ever crashed or
#   hung the target in fuzz/regressions/NAME/.

# Definitions every test program and its support files are compiled with.
set(OXA_TEST_DEFINITIONS
  OXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  OXA_BINARY_DIR="${CMAKE_BINARY_DIR}"
  OXA_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata")

# Test programs are compiled without optimisation, still under the sanitizers: their own
# code is not hot, and GoogleTest's assertion macros make optimising them the largest part
# of the build. A library's test programs (its merged one and any kept separate) share one
# precompiled GoogleTest header, made with the first of them: give a separate program no
# compile definition of its own (the shared header is refused, with a warning, where the
# definitions differ); definitions on the merged program NAME_tests are fine.
set(OXA_TEST_COMPILE_OPTIONS -O0)

# oxa_whole_program_test(EXE PREFIX)
#   Beside the entry of each test case, the entry "<PREFIX>WholeShuffled" runs the whole
#   program EXE in one process, its cases in a new shuffled order each time (the seed is
#   printed first): it fails where a case depends on what another left behind. A case
#   whose suite name ends in "InOwnProcess" needs a process of its own (it needs a state
#   the process cannot return to once left) and runs only in its own entry. These entries
#   carry the label "whole": scripts/test.sh runs them in one tree, after the cases.
function(oxa_whole_program_test exe prefix)
  add_test(NAME ${prefix}WholeShuffled COMMAND ${exe} --gtest_shuffle "--gtest_filter=-*InOwnProcess.*")
  set_tests_properties(${prefix}WholeShuffled PROPERTIES LABELS whole TIMEOUT 3600
    ENVIRONMENT "OXA_SOURCE_DIR=${CMAKE_SOURCE_DIR};OXA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

function(oxa_library name)
  # SRC names the folder of the library's sources when it is not src/ (a folder named
  # after what it holds).
  cmake_parse_arguments(ARG "" "SRC" "DEPS;TEST_DEPS;SEPARATE_TESTS;OWN_SUPPORT" ${ARGN})
  if(NOT ARG_SRC)
    set(ARG_SRC src)
  endif()
  set(srcdir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${srcdir}/*.cpp ${srcdir}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${srcdir})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(OXA_TESTS)
    # The tests/*_test.cpp files make one test program, NAME_tests: every test program
    # costs a link (and a listing run) in each sanitizer tree. A file named in
    # SEPARATE_TESTS (by its base name) stays a program of its own, NAME_<base>: one with
    # its own main() or a global test environment its peers must not run under. The other
    # sources below tests/ are shared test support, compiled once into NAME_testsupport
    # and linked into each program; a program of another library that links
    # NAME_testsupport (in its TEST_DEPS) includes its headers from NAME's tests/ folder.
    # Every test program and support library links oxa_testing (testing/).
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
    foreach(base IN LISTS ARG_OWN_SUPPORT)
      list(FILTER support EXCLUDE REGEX "/${base}\\.cpp$")
    endforeach()
    set(common ${name} ${ARG_TEST_DEPS} oxa_testing GTest::gtest GTest::gmock GTest::gtest_main)
    if(support)
      add_library(${name}_testsupport STATIC ${support})
      target_include_directories(${name}_testsupport PRIVATE ${srcdir}
        PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_testsupport PUBLIC ${common})
      target_compile_definitions(${name}_testsupport PRIVATE ${OXA_TEST_DEFINITIONS})
    endif()
    set(merged "")
    set(programs "")
    foreach(t IN LISTS tests)
      get_filename_component(base ${t} NAME_WE)
      if(base IN_LIST ARG_SEPARATE_TESTS)
        list(APPEND programs ${base})
        set(sources_${base} ${t})
      else()
        list(APPEND merged ${t})
      endif()
    endforeach()
    if(merged)
      list(PREPEND programs tests)
      set(sources_tests ${merged})
    endif()
    set(pch_owner "")
    foreach(base IN LISTS programs)
      set(exe ${name}_${base})
      add_executable(${exe} ${sources_${base}})
      target_compile_options(${exe} PRIVATE ${OXA_TEST_COMPILE_OPTIONS})
      if(pch_owner)
        target_precompile_headers(${exe} REUSE_FROM ${pch_owner})
      else()
        target_precompile_headers(${exe} PRIVATE <gtest/gtest.h>)
        set(pch_owner ${exe})
      endif()
      target_include_directories(${exe} PRIVATE ${srcdir} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      # Whole archive: support files may hold test cases or static registrations of their own.
      if(support)
        target_link_libraries(${exe} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_testsupport>" ${common})
      else()
        target_link_libraries(${exe} PRIVATE ${common})
      endif()
      target_compile_definitions(${exe} PRIVATE ${OXA_TEST_DEFINITIONS})
      # The host clock's reset after each test (testing/src/clock_reset.cpp) is linked in.
      target_link_options(${exe} PRIVATE "LINKER:--undefined=oxaTestClockResetLink")
      # Every test case is a ctest entry of its own, run in its own process:
      # "<library>.<Suite>.<Case>" for the merged program, "<file>.<Suite>.<Case>" for a
      # separate one; and the whole program is one more.
      if(base STREQUAL "tests")
        set(prefix "${name}.")
      else()
        set(prefix "${base}.")
      endif()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 TEST_PREFIX "${prefix}"
        PROPERTIES ENVIRONMENT "OXA_SOURCE_DIR=${CMAKE_SOURCE_DIR};OXA_BINARY_DIR=${CMAKE_BINARY_DIR}")
      oxa_whole_program_test(${exe} "${prefix}")
    endforeach()
  endif()
endfunction()

function(oxa_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  set(archive ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}_seed_corpus.zip)
  set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions/${name})
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(OXA_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # One line per target for scripts/fuzz.sh: name, program, seeds, archive, regressions.
    set_property(GLOBAL APPEND PROPERTY OXA_FUZZ_TARGETS
      "${name} $<TARGET_FILE:${name}> ${corpus} ${archive} ${regressions}")
  else()
    # The replay driver (with its zip reader) is compiled once and linked into every target.
    if(NOT TARGET oxa_fuzz_replay)
      find_package(ZLIB REQUIRED)
      add_library(oxa_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/tools/fuzz_replay.cpp)
      target_link_libraries(oxa_fuzz_replay PUBLIC ZLIB::ZLIB)
    endif()
    target_link_libraries(${name} PRIVATE oxa_fuzz_replay)
    if(OXA_TESTS AND (EXISTS ${corpus} OR EXISTS ${archive}))
      add_test(NAME ${name}_replay COMMAND ${name} ${corpus} ${archive} ${regressions})
    endif()
  endif()
endfunction()

# Writes the list of fuzz targets (called once every directory has joined the build).
function(oxa_fuzz_manifest)
  if(OXA_FUZZ)
    get_property(lines GLOBAL PROPERTY OXA_FUZZ_TARGETS)
    list(JOIN lines "\n" content)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
  endif()
endfunction()
