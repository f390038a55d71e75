#pragma once

#include <orv/transport/header.hpp>
#include <orv/transport/http_version.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace orv::transport {

/// One exchange as the host describes it: build it on any thread and pass it
/// to `Transport::start`, which moves it into the exchange. A default-built
/// request is a GET with no deadline.
///
/// The request is never sent twice, redirects are not followed, no proxy is
/// used, and libcurl's own Accept, User-Agent, Expect and Content-Type
/// headers are suppressed: what goes out is what is written here.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct HttpRequest {
  /// "GET", "HEAD" and "POST" (any letter case) are recognised; any other
  /// HTTP token is sent as a custom method with the body below. Anything
  /// that is not a token fails with "invalid method".
  std::string method = "GET";
  /// Absolute http or https URL; anything else, another scheme included,
  /// fails with "invalid URL" before anything is resolved or sent. An
  /// internationalised host name is resolved in its punycode form; where the
  /// linked libcurl cannot convert it, such a URL fails the same way.
  std::string url;
  /// Extra request headers, sent in order.
  std::vector<Header> headers;
  /// Request body bytes (may hold NUL). Must be empty for GET and HEAD.
  std::string body;
  /// Absolute point by which the whole exchange must end. The maximum time
  /// point (the default) means no deadline; a point not later than the
  /// moment the engine takes the exchange up ends it at once.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  /// Which HTTP version to use.
  VersionPolicy http_version = VersionPolicy::automatic;
  /// Path of a CA bundle to verify the server with; empty keeps libcurl's
  /// default trust store. A path holding a NUL fails with "invalid CA file".
  std::string ca_file;
};

}  // namespace orv::transport
