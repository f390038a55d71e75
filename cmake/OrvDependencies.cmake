# libcurl 7.88 or newer, standalone Asio (headers only) and threads.
find_package(Threads REQUIRED)
find_package(CURL 7.88 REQUIRED)

find_path(ORV_ASIO_INCLUDE_DIR asio.hpp REQUIRED
  DOC "Directory holding the standalone Asio headers")
# Asio decides between aligned_alloc and operator new by whether a libstdc++
# header came first, which differs between translation units: pin it, or
# memory from one is freed the other way.
if(NOT TARGET orv::asio)
  add_library(orv::asio INTERFACE IMPORTED)
  set_target_properties(orv::asio PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORV_ASIO_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED;ASIO_DISABLE_STD_ALIGNED_ALLOC"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  if(WIN32)
    set_property(TARGET orv::asio APPEND PROPERTY
      INTERFACE_COMPILE_DEFINITIONS "WIN32_LEAN_AND_MEAN;NOMINMAX;_WIN32_WINNT=0x0A00")
  endif()
endif()
