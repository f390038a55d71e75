# The fuzz targets. Included from tests/CMakeLists.txt (replay programs and their tests) and
# from fuzz/CMakeLists.txt (libFuzzer binaries); whichever comes first defines everything.
#
#   orv_add_fuzzer(NAME SOURCES file... CORPUS dir)
#
# builds, from the same sources:
#   - orv_fuzz_NAME_replay, under any compiler: runs the files and directories named on its
#     command line through the target; with the tests, `fuzz.NAME.replay` runs it over CORPUS;
#   - orv_fuzz_NAME, under clang with ORV_TRANSPORT_BUILD_FUZZERS: the libFuzzer binary, with
#     the address and undefined behaviour sanitizers. The "fuzz" preset builds the library with
#     the same sanitizers and coverage feedback; scripts/fuzz runs the binaries.
# Both land in <build>/fuzz. CORPUS must be corpus/NAME, which is where scripts/fuzz looks.
include_guard(GLOBAL)

set(orv_fuzz_dir "${CMAKE_CURRENT_LIST_DIR}")

function(orv_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORPUS" "SOURCES")
  if(NOT arg_SOURCES OR NOT arg_CORPUS OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: orv_add_fuzzer(NAME SOURCES file... CORPUS dir)")
  endif()
  if(NOT arg_CORPUS STREQUAL "corpus/${name}")
    message(FATAL_ERROR "orv_add_fuzzer(${name}): the corpus must be corpus/${name}")
  endif()
  list(TRANSFORM arg_SOURCES PREPEND "${orv_fuzz_dir}/")
  set(corpus "${orv_fuzz_dir}/${arg_CORPUS}")

  set(targets orv_fuzz_${name}_replay)
  add_executable(orv_fuzz_${name}_replay ${arg_SOURCES} "${orv_fuzz_dir}/replay_main.cpp")
  if(ORV_TRANSPORT_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
    add_executable(orv_fuzz_${name} ${arg_SOURCES})
    target_compile_options(orv_fuzz_${name} PRIVATE ${sanitizers})
    target_link_options(orv_fuzz_${name} PRIVATE ${sanitizers})
    list(APPEND targets orv_fuzz_${name})
  endif()
  foreach(target IN LISTS targets)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${target} PRIVATE orv_transport_internal orv_warnings)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  endforeach()

  if(ORV_TRANSPORT_BUILD_TESTS)
    add_test(NAME fuzz.${name}.replay COMMAND orv_fuzz_${name}_replay "${corpus}")
    set_tests_properties(fuzz.${name}.replay PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
  endif()
endfunction()

orv_add_fuzzer(sse_differential SOURCES sse_differential.cpp CORPUS corpus/sse_differential)
orv_add_fuzzer(head_lines SOURCES head_lines.cpp CORPUS corpus/head_lines)
orv_add_fuzzer(resolve_entry SOURCES resolve_entry.cpp CORPUS corpus/resolve_entry)
orv_add_fuzzer(request_start SOURCES request_start.cpp CORPUS corpus/request_start)
