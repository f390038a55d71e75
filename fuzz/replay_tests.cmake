# Included from tests/CMakeLists.txt: builds each fuzz target as a replay program and runs it
# over its seed corpus as a test, so that the fuzz sources compile and their seeds pass in
# every test build.
set(orv_replayed_fuzz_targets
  sse_differential
)

foreach(orv_fuzz_name IN LISTS orv_replayed_fuzz_targets)
  set(orv_fuzz_replay orv_fuzz_${orv_fuzz_name}_replay)
  add_executable(${orv_fuzz_replay}
    "${CMAKE_CURRENT_LIST_DIR}/${orv_fuzz_name}.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp")
  target_include_directories(${orv_fuzz_replay} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${orv_fuzz_replay} PRIVATE orv_transport_internal orv_warnings)
  add_test(NAME fuzz.${orv_fuzz_name}.replay
    COMMAND ${orv_fuzz_replay} "${CMAKE_CURRENT_LIST_DIR}/corpus/${orv_fuzz_name}")
  set_tests_properties(fuzz.${orv_fuzz_name}.replay PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
endforeach()
