# The libraries and programs share one precompiled header of JSON, fmt and
# the standard library, and the test programs one that adds the test
# framework: parsed once for the whole build instead of once per file (the
# root CMakeLists.txt makes them). A file whose flags differ from its header's
# just reads the headers as text (-Winvalid-pch says so), so a target that
# uses one takes fmt's compile definitions with it, as the header has them.
function(traskel_use_lib_pch target)
  if(NOT TRASKEL_FUZZ)
    target_precompile_headers(${target} REUSE_FROM traskel_lib_pch)
    target_link_libraries(${target} PRIVATE fmt::fmt)
  endif()
endfunction()

function(traskel_use_test_pch target)
  if(NOT TRASKEL_FUZZ)
    target_precompile_headers(${target} REUSE_FROM traskel_test_pch)
    target_link_libraries(${target} PRIVATE fmt::fmt)
  endif()
  traskel_test_compile_options(${target})
endfunction()

# How the tree is built, and why (a cold build on two cores must stay cheap):
# - Unity builds (-DTRASKEL_UNITY=ON): each folder library and each test
#   program compiles its files in batches of TRASKEL_UNITY_BATCH, one
#   translation unit per batch, so that the standard library, fmt, JSON and
#   the tree's own headers are parsed and their templates instantiated once
#   per batch instead of once per file. Files of one target then share one
#   scope: a file-local helper, constant or type takes a name that no other
#   file of its target uses at file scope, so that the target builds at any
#   batch size (each target builds as a single batch too:
#   -DTRASKEL_UNITY_BATCH=0 checks it). A file left out of the batches
#   (SKIP_UNITY_BUILD_INCLUSION) costs a translation unit of its own, a few
#   seconds of a cold build. Off by default: file by file is what a change of
#   one file wants for the shortest rebuild.
# - TRASKEL_TEST_OPT (a list, e.g. -O0;-g0): the optimisation and debug
#   flags of the test programs' own files and of their precompiled header (the
#   two must agree, or the header is read as text). Test files are mostly
#   assertions run once, where optimising costs compile time and buys nothing;
#   the libraries and programs they test keep the build type's level. Empty:
#   the build type's flags.
option(TRASKEL_UNITY "Build each library and test program in unity batches" OFF)
set(TRASKEL_UNITY_BATCH 16 CACHE STRING "Files per unity batch")
set(TRASKEL_TEST_OPT "" CACHE STRING "Optimisation and debug flags of the test programs' own files (empty: the build type's)")

function(traskel_unity target)
  if(TRASKEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TRASKEL_UNITY_BATCH})
  endif()
endfunction()

function(traskel_test_compile_options target)
  if(TRASKEL_TEST_OPT AND NOT TRASKEL_FUZZ)
    target_compile_options(${target} PRIVATE ${TRASKEL_TEST_OPT})
  endif()
endfunction()

# traskel_library(NAME DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                 [FUZZ_DEPS ...] [WORLD_SHARDS filter ...] [SUBDIRS folder ...])
#
# One library per folder, named after the folder's path: traskel_ and the
# path's parts joined with _ (ops/report/checkers/ holds
# traskel_ops_report_checkers; a - in a folder's name is a _ too). Every *.cpp of the calling folder (and of its
# SUBDIRS, sub-folders that group its files by subject) except *_test.cpp,
# *_bench.cpp and *_fuzz.cpp. The folder's *_test.cpp files, when there are
# any, become one GoogleTest program registered with CTest; its tests run from
# the build tree with TRASKEL_SOURCE_DIR pointing at the sources. A program
# that starts the test world runs as one test, or as one test per GoogleTest
# filter of WORLD_SHARDS when its tests share nothing and together take too
# long. Each <stem>_fuzz.cpp is a fuzz target over the library (see
# traskel_fuzz_target).
function(traskel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;FUZZ_DEPS;WORLD_SHARDS;SUBDIRS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" path_name "traskel_${folder}")
  if(NOT name STREQUAL path_name)
    message(FATAL_ERROR "the library of ${folder}/ is named ${path_name}, not ${name}")
  endif()
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(subdir ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cpp)
  endforeach()
  file(GLOB all_sources CONFIGURE_DEPENDS ${globs})
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(fuzzers ${all_sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")

  if(sources)
    add_library(${name} STATIC ${sources})
    traskel_use_lib_pch(${name})
    traskel_unity(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY TRASKEL_LIBRARIES ${name})

  foreach(fuzzer ${fuzzers})
    traskel_fuzz_target(${name} ${fuzzer} ${ARG_PRIVATE_DEPS} ${ARG_FUZZ_DEPS})
  endforeach()

  if(TRASKEL_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                          traskel_tests_support GTest::gmock GTest::gtest_main)
    traskel_use_test_pch(${name}_tests)
    traskel_unity(${name}_tests)
    set(test_env "TRASKEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TRASKEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
    # A program whose main starts the test world runs as one test, so that the
    # world starts once for all of its tests rather than once per test.
    set(uses_world FALSE)
    foreach(test_source ${tests})
      file(STRINGS ${test_source} world_main REGEX "RunWithSshHosts(IfSelected)?\\(")
      if(world_main)
        set(uses_world TRUE)
      endif()
    endforeach()
    if(uses_world AND ARG_WORLD_SHARDS)
      traskel_world_shards(${name}_tests ${ARG_WORLD_SHARDS})
    elseif(uses_world)
      add_test(NAME ${name}_tests COMMAND ${name}_tests)
      set_tests_properties(${name}_tests PROPERTIES ENVIRONMENT "${test_env}" LABELS world TIMEOUT 300)
    else()
      # The discovery passes its properties on as one flat list, where the
      # two variables of one ENVIRONMENT value would come apart: each goes
      # in a property of its own.
      gtest_discover_tests(${name}_tests
        PROPERTIES ENVIRONMENT "TRASKEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                   ENVIRONMENT_MODIFICATION "TRASKEL_BINARY_DIR=set:${PROJECT_BINARY_DIR}"
        DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

# traskel_world_shards(PROGRAM filter ... [PREFIX prefix] [NAMES name ...])
#
# A world test program run as several CTest tests, one per GoogleTest filter:
# PREFIX_1, PREFIX_2, ... (PREFIX: the program's name), or PREFIX_NAME with
# NAMES, one per filter. Beside them PREFIX_shards checks that every test of
# the program, one added later too, runs in exactly one shard, and names each
# test that no filter (or more than one) selects.
function(traskel_world_shards program)
  cmake_parse_arguments(ARG "" "PREFIX" "NAMES" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX ${program})
  endif()
  set(filters ${ARG_UNPARSED_ARGUMENTS})
  set(test_env "TRASKEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TRASKEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(shard 0)
  foreach(filter ${filters})
    if(ARG_NAMES)
      list(GET ARG_NAMES ${shard} test)
      set(test ${ARG_PREFIX}_${test})
    else()
      math(EXPR number "${shard} + 1")
      set(test ${ARG_PREFIX}_${number})
    endif()
    math(EXPR shard "${shard} + 1")
    add_test(NAME ${test} COMMAND ${program} --gtest_filter=${filter})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${test_env}" LABELS world TIMEOUT 300)
  endforeach()
  add_test(NAME ${ARG_PREFIX}_shards
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/check-shards $<TARGET_FILE:${program}> ${filters})
  set_tests_properties(${ARG_PREFIX}_shards PROPERTIES ENVIRONMENT "${test_env}")
endfunction()

# traskel_fuzz_target(library source [deps ...]): the libFuzzer target of
# <stem>_fuzz.cpp, whose seeds live in corpus/<stem>/ beside it. A fuzzing
# build (TRASKEL_FUZZ, clang) makes the program <library>_<stem>_fuzz that
# scripts/fuzz.sh runs; a test build instead links the same entry point to a
# small main that feeds it every seed once, registered with CTest, so that the
# corpus keeps passing between fuzzing runs.
function(traskel_fuzz_target library source)
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" stem ${stem})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${stem})
  if(TRASKEL_FUZZ)
    add_executable(${library}_${stem}_fuzz ${source})
    target_link_libraries(${library}_${stem}_fuzz PRIVATE ${library} ${ARGN})
    target_link_options(${library}_${stem}_fuzz PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TRASKEL_FUZZERS "${library}_${stem}_fuzz=${corpus}")
  elseif(TRASKEL_TESTS)
    if(NOT TARGET traskel_fuzz_replay_main)
      # The main that replays the seeds, compiled once for every fuzz target.
      add_library(traskel_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
    endif()
    add_executable(${library}_${stem}_fuzz_replay ${source})
    target_link_libraries(${library}_${stem}_fuzz_replay PRIVATE traskel_fuzz_replay_main ${library} ${ARGN})
    add_test(NAME ${library}_${stem}_fuzz_replay COMMAND ${library}_${stem}_fuzz_replay ${corpus})
  endif()
endfunction()

# traskel_program(NAME DEPS ...): one of the four programs, a thin main.
function(traskel_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  traskel_use_lib_pch(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
