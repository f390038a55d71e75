include(CMakePackageConfigHelpers)

set(orv_config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/orv_transport")

install(TARGETS orv_transport
  EXPORT orv_transportTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/orv"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  "${PROJECT_BINARY_DIR}/include/orv/transport/version.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orv/transport")

install(EXPORT orv_transportTargets
  NAMESPACE orv::
  DESTINATION "${orv_config_dir}")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/orv_transportConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/orv_transportConfig.cmake"
  INSTALL_DESTINATION "${orv_config_dir}")
# The same promise as the library's SOVERSION (src/CMakeLists.txt): under 1.0
# only the same minor version is compatible, the soname carrying 0.MINOR.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(orv_compatibility SameMinorVersion)
else()
  set(orv_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/orv_transportConfigVersion.cmake"
  COMPATIBILITY ${orv_compatibility})
install(FILES
  "${PROJECT_BINARY_DIR}/orv_transportConfig.cmake"
  "${PROJECT_BINARY_DIR}/orv_transportConfigVersion.cmake"
  DESTINATION "${orv_config_dir}")

# pkg-config: the public headers include <curl/curl.h>, so libcurl is a
# public requirement.
# Relocatable: the prefix is found from where the .pc file is installed.
file(RELATIVE_PATH orv_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(orv_pc_prefix "\${pcfiledir}/${orv_pc_to_prefix}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(orv_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(orv_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(orv_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(orv_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(BUILD_SHARED_LIBS)
  set(orv_pc_cflags "")
else()
  set(orv_pc_cflags " -DORV_TRANSPORT_STATIC_DEFINE")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/orv_transport.pc.in"
  "${PROJECT_BINARY_DIR}/orv_transport.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/orv_transport.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
