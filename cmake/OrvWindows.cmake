# Windows builds: where the programs of the build tree find the library's DLL,
# and how a cross build runs them (cmake/mingw-w64-x86_64.cmake).

# Windows finds a DLL beside the program that loads it: with one runtime
# output directory every test, tool and example finds orv_transport.dll, in a
# native build as in a cross build.
if(WIN32 AND PROJECT_IS_TOP_LEVEL AND NOT DEFINED CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
endif()

# A cross build on Linux runs its Windows programs under wine, unless the
# configuration names its own emulator.
if(WIN32 AND CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ORV_WINE wine)
  find_program(ORV_WINEBOOT wineboot)
  find_program(ORV_WINESERVER wineserver)
  if(ORV_WINE AND ORV_WINEBOOT AND ORV_WINESERVER)
    # The compiler's runtime DLLs (libstdc++, libgcc, winpthread), for the
    # programs of a build that does not link them statically.
    set(ORV_WINEPATH "")
    foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
        OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(IS_ABSOLUTE "${dll_path}")
        get_filename_component(dll_dir "${dll_path}" DIRECTORY)
        file(REAL_PATH "${dll_dir}" dll_dir)
        # wine sees the Linux root as drive Z:.
        string(REPLACE "/" "\\" dll_dir "Z:${dll_dir}")
        list(APPEND ORV_WINEPATH "${dll_dir}")
      endif()
    endforeach()
    # A list is what WINEPATH takes: directories separated by ';'.
    list(REMOVE_DUPLICATES ORV_WINEPATH)
    set(ORV_WINEPREFIX "${PROJECT_BINARY_DIR}/wine/prefix")
    configure_file("${CMAKE_CURRENT_LIST_DIR}/wine-run.in" "${PROJECT_BINARY_DIR}/wine-run" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_BINARY_DIR}/wine-run")
  else()
    message(STATUS "wine not found: the Windows programs are built but their tests cannot run")
  endif()
endif()

# Test programs under an emulator start slower (wine: one to a few seconds,
# the first run also makes its prefix) than gtest discovery's default allows,
# and scripts that start dozens of them need more time in all.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(ORV_TEST_DISCOVERY_TIMEOUT 120)
  set(ORV_TEST_SCRIPT_TIMEOUT_FACTOR 4)
else()
  set(ORV_TEST_DISCOVERY_TIMEOUT 5)
  set(ORV_TEST_SCRIPT_TIMEOUT_FACTOR 1)
endif()

# `--emulator WORD` for each word of the emulator, for the test scripts that
# start the programs themselves.
set(ORV_TEST_EMULATOR_ARGS "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  list(APPEND ORV_TEST_EMULATOR_ARGS --emulator "${word}")
endforeach()
