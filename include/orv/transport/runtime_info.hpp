#pragma once

#include <string>

namespace orv::transport {

/// Facts about the libcurl the library is linked against
/// (`Transport::runtime_info`).
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct RuntimeInfo {
  std::string curl_version;  ///< libcurl's version text; empty if none.
  std::string ssl_version;   ///< The TLS library's version text; empty if none.
  bool http2 = false;        ///< libcurl has HTTP/2.
  bool http3 = false;        ///< libcurl has HTTP/3.
  bool async_dns = false;    ///< libcurl resolves asynchronously.
};

}  // namespace orv::transport
