#pragma once

#include <orv/transport/export.hpp>

#include <cstdint>
#include <string_view>

namespace orv::transport {

/// The outcome class of an exchange. Values are fixed: hosts may store them.
enum class Status : std::uint8_t {
  ok = 0,                 ///< Normal end; any HTTP status, 4xx and 5xx included.
  cancelled = 1,          ///< Ended by the host or by the engine stopping.
  deadline_exceeded = 2,  ///< The request's deadline passed.
  failed = 3,             ///< Any failure; `FailureKind` says which.
};

/// The enumerator's name as spelled in code, for logs and reports:
/// "deadline_exceeded" for `Status::deadline_exceeded`; "unknown" for a value outside the
/// enumeration (one stored by a newer library, say). The text is static.
ORV_TRANSPORT_EXPORT std::string_view to_string(Status value) noexcept;

/// Why an exchange failed. `none` whenever the status is not `failed`.
/// Values are fixed: hosts may store them.
enum class FailureKind : std::uint8_t {
  none = 0,              ///< The exchange did not fail.
  resolve = 1,           ///< The host name did not resolve.
  connect = 2,           ///< No connection could be made.
  tls = 3,               ///< TLS handshake or certificate verification failed.
  send = 4,              ///< Sending the request failed.
  receive = 5,           ///< Receiving failed before the final head arrived.
  truncated = 6,         ///< The body ended early or had no reliable end.
  protocol = 7,          ///< The peer broke the protocol, or the version policy failed.
  attempt_refused = 8,   ///< libcurl wanted to send the request a second time.
  head_too_large = 9,    ///< The response heads exceeded `TransportOptions::max_header_bytes`.
  callback_failed = 10,  ///< `on_head` or `on_body` threw.
  usage = 11,            ///< Only from a misused `Operation::join`; never reaches `on_complete`.
  other = 12,            ///< Anything else, including request errors found before sending.
};

/// The enumerator's name as spelled in code, for logs and reports:
/// "attempt_refused" for `FailureKind::attempt_refused`; "unknown" for a value outside the
/// enumeration (one stored by a newer library, say). The text is static.
ORV_TRANSPORT_EXPORT std::string_view to_string(FailureKind value) noexcept;

}  // namespace orv::transport
