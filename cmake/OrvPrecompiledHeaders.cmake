# Precompiled headers, for toolchains where parsing the same heavy headers in
# every translation unit is most of the build: MinGW-w64 (and MSVC) spend the
# bulk of each engine and test source on <windows.h>, Asio and GoogleTest.
# Off by default, so that the everyday build keeps every file honest about
# what it includes; the Windows presets turn it on.
option(ORV_TRANSPORT_PRECOMPILE_HEADERS
  "Precompile the heavy headers shared by the engine's and the tests' sources" OFF)

# What the engine's sources have in common (core/transport_core.hpp and
# exchange/operation_state.hpp include these).
set(ORV_ENGINE_PRECOMPILED_HEADERS
  <asio/io_context.hpp> <asio/steady_timer.hpp> <asio/strand.hpp> <curl/curl.h>
  <chrono> <functional> <memory> <mutex> <string> <unordered_map> <vector>)

# orv_precompile_headers(TARGET HEADER...): precompiles HEADER... for
# TARGET's sources when the option is on.
function(orv_precompile_headers target)
  if(ORV_TRANSPORT_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()
