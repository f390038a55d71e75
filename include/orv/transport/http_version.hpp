#pragma once

#include <orv/transport/export.hpp>

#include <cstdint>
#include <string_view>

namespace orv::transport {

/// The HTTP version a request asks for (`HttpRequest::http_version`).
/// Values are fixed: hosts may store them.
enum class VersionPolicy : std::uint8_t {
  /// HTTP/2 over TLS when the linked libcurl has HTTP/2, HTTP/1.1 otherwise.
  automatic = 0,
  /// HTTP/1.1 only.
  http1_1 = 1,
  /// HTTP/2 without negotiation, also over plain http (h2c).
  http2_prior_knowledge = 2,
  /// HTTP/3 for https when libcurl has it; otherwise as `automatic`.
  prefer_http3 = 3,
  /// HTTP/3 or nothing: requires https and a libcurl with HTTP/3, uses a
  /// fresh connection, and fails a response that arrived over another version.
  http3_only = 4,
};

/// The enumerator's name as spelled in code, for logs and reports:
/// "http2_prior_knowledge" for `VersionPolicy::http2_prior_knowledge`; "unknown" for a value
/// outside the enumeration (one stored by a newer library, say). The text is static.
ORV_TRANSPORT_EXPORT std::string_view to_string(VersionPolicy value) noexcept;

/// The HTTP version of a response. Values are fixed.
enum class HttpVersion : std::uint8_t {
  none = 0,     ///< No version parsed or reported.
  http1_0 = 1,  ///< "HTTP/1.0"
  http1_1 = 2,  ///< "HTTP/1.1"
  http2 = 3,    ///< "HTTP/2"
  http3 = 4,    ///< "HTTP/3"
};

/// The enumerator's name as spelled in code, for logs and reports:
/// "http1_1" for `HttpVersion::http1_1`; "unknown" for a value outside the
/// enumeration (one stored by a newer library, say). The text is static.
ORV_TRANSPORT_EXPORT std::string_view to_string(HttpVersion value) noexcept;

}  // namespace orv::transport
