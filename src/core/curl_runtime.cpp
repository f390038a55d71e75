#include "core/curl_runtime.hpp"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

namespace orv::transport {

namespace {

// libcurl's one-time initialisation, and what it found out about the
// library: reading the feature bits costs thousands of instructions (libcurl
// formats its version texts on every call), too much for every exchange.
struct CurlRuntime {
  std::once_flag once;
  LinkedCurl linked;
};

CurlRuntime& curl_runtime() {
  static CurlRuntime runtime;
  return runtime;
}

}  // namespace

void ensure_curl_initialised() {
  // libcurl's global clean-up is never called: another engine, or the host,
  // may still use libcurl. CURL_GLOBAL_WIN32 is left out because the socket
  // runtime starts Winsock itself. A throwing call leaves the flag unset, so
  // the next engine tries again.
  CurlRuntime& runtime = curl_runtime();
  std::call_once(runtime.once, [&runtime] {
    if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    runtime.linked.version_num = info->version_num;
    runtime.linked.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
    runtime.linked.http3 = (info->features & CURL_VERSION_HTTP3) != 0;
  });
}

const LinkedCurl& linked_curl() {
  ensure_curl_initialised();
  return curl_runtime().linked;
}

}  // namespace orv::transport
