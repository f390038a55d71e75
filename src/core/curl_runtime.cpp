#include "core/curl_runtime.hpp"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

namespace orv::transport {

void ensure_curl_initialised() {
  // libcurl's global clean-up is never called: another engine, or the host,
  // may still use libcurl. CURL_GLOBAL_WIN32 is left out because the socket
  // runtime starts Winsock itself. A throwing call leaves the flag unset, so
  // the next engine tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

}  // namespace orv::transport
