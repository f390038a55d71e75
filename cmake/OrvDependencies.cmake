# libcurl 7.88 or newer, standalone Asio (headers only) and threads.
find_package(Threads REQUIRED)
find_package(CURL 7.88 REQUIRED)

if(CMAKE_CROSSCOMPILING)
  # Asio is headers only and the same for every target, so the build
  # machine's copy (Debian's libasio-dev) serves when the target's root has
  # none.
  find_path(ORV_ASIO_INCLUDE_DIR asio.hpp REQUIRED
    PATHS /usr/local/include /usr/include
    CMAKE_FIND_ROOT_PATH_BOTH
    DOC "Directory holding the standalone Asio headers")
else()
  find_path(ORV_ASIO_INCLUDE_DIR asio.hpp REQUIRED
    DOC "Directory holding the standalone Asio headers")
endif()
set(orv_asio_include "${ORV_ASIO_INCLUDE_DIR}")
set(orv_asio_from_build_machine ${CMAKE_CROSSCOMPILING})
foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
  cmake_path(IS_PREFIX root "${ORV_ASIO_INCLUDE_DIR}" NORMALIZE inside)
  if(inside)
    set(orv_asio_from_build_machine FALSE)
  endif()
endforeach()
if(orv_asio_from_build_machine)
  # Nothing else of the build machine's include folder may reach the target's
  # build (its <stdio.h> or <sys/socket.h> would shadow or stand in for the
  # target's): it is seen through a folder that links to Asio's headers alone.
  set(orv_asio_include "${PROJECT_BINARY_DIR}/asio-include")
  file(MAKE_DIRECTORY "${orv_asio_include}")
  foreach(entry IN ITEMS asio asio.hpp)
    file(CREATE_LINK "${ORV_ASIO_INCLUDE_DIR}/${entry}" "${orv_asio_include}/${entry}" SYMBOLIC)
  endforeach()
endif()
# Asio decides between aligned_alloc and operator new by whether a libstdc++
# header came first, which differs between translation units: pin it, or
# memory from one is freed the other way.
if(NOT TARGET orv::asio)
  add_library(orv::asio INTERFACE IMPORTED)
  set_target_properties(orv::asio PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${orv_asio_include}"
    INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED;ASIO_DISABLE_STD_ALIGNED_ALLOC;ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  if(WIN32)
    set_property(TARGET orv::asio APPEND PROPERTY
      INTERFACE_COMPILE_DEFINITIONS "WIN32_LEAN_AND_MEAN;NOMINMAX;_WIN32_WINNT=0x0A00")
  endif()
endif()
