#pragma once

namespace orv::transport {

/// What the linked libcurl is and offers; it cannot change while the
/// process runs.
struct LinkedCurl {
  unsigned int version_num = 0;
  bool http2 = false;
  bool http3 = false;
};

/// libcurl's process-wide initialisation, done once. Throws
/// `std::runtime_error("curl_global_init failed")` when it fails; the next
/// call then tries again.
void ensure_curl_initialised();

/// The linked libcurl's version and features, read once with the
/// process-wide initialisation (which this runs if it has not run yet).
const LinkedCurl& linked_curl();

/// The oldest libcurl the engine accepts: 7.88.0.
constexpr bool meets_version_floor(unsigned int version_num) noexcept {
  return version_num >= 0x075800u;
}

/// libcurl before 8.0.0 fails every exchange after the first on a reused
/// HTTP/2 prior-knowledge connection (CURLE_HTTP2).
constexpr bool reuses_h2c_connections(unsigned int version_num) noexcept {
  return version_num >= 0x080000u;
}

}  // namespace orv::transport
