# The API reference: Doxygen over the public headers (docs/Doxyfile.in).
#   cmake --build <build> --target docs   ->  <build>/docs/html/index.html
# With the tests, `docs.reference` builds it too (scripts/check-docs), so that
# an undocumented public name or a broken comment fails the suite.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: no docs target (scripts/install-deps installs it)")
  return()
endif()

set(ORV_DOCS_OUTPUT_DIR "${PROJECT_BINARY_DIR}/docs")
configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${ORV_DOCS_OUTPUT_DIR}/Doxyfile" @ONLY)
add_custom_target(docs
  COMMAND Doxygen::doxygen "${ORV_DOCS_OUTPUT_DIR}/Doxyfile"
  WORKING_DIRECTORY "${ORV_DOCS_OUTPUT_DIR}"
  COMMENT "API reference in ${ORV_DOCS_OUTPUT_DIR}/html"
  VERBATIM)

if(ORV_TRANSPORT_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME docs.reference
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-docs" "${PROJECT_BINARY_DIR}")
  set_tests_properties(docs.reference PROPERTIES LABELS docs TIMEOUT 300)
endif()
