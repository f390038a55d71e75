#pragma once

#include <orv/transport/export.hpp>
#include <orv/transport/http_version.hpp>
#include <orv/transport/status.hpp>

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::transport {

/// How far an exchange got on the wire. Values are fixed; the highest stage
/// that holds is reported.
enum class AttemptStage : std::uint8_t {
  none = 0,              ///< Nothing was seen on the wire.
  resolved = 1,          ///< libcurl's name-lookup time is above zero.
  connected = 2,         ///< libcurl's connect time is above zero.
  request_started = 3,   ///< The request was about to be sent.
  response_started = 4,  ///< A response status line arrived (1xx included).
};

/// The enumerator's name as spelled in code, for logs and reports:
/// "request_started" for `AttemptStage::request_started`; "unknown" for a value outside the
/// enumeration (one stored by a newer library, say). The text is static.
ORV_TRANSPORT_EXPORT std::string_view to_string(AttemptStage value) noexcept;

/// What was seen of the connection attempt, filled when the exchange ends.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct AttemptObservation {
  /// The highest stage the exchange reached.
  AttemptStage stage = AttemptStage::none;
  /// Request body bytes sent.
  std::int64_t bytes_sent = 0;
  /// The request went out on a connection that was already open.
  bool reused_connection = false;
  /// The final response head was completed and handed to `on_head`.
  bool head_received = false;
  /// How many further send attempts libcurl made; each was refused.
  std::uint32_t extra_attempts = 0;
  /// The version of the received head, or what libcurl reports.
  HttpVersion http_version = HttpVersion::none;
};

/// The final outcome of one exchange, delivered once to
/// `Callbacks::on_complete` and returned by `Operation::join`; `join` hands
/// each caller its own copy.
///
/// Every message is a fixed English text (or libcurl's own text for a
/// libcurl failure); compare `status` and `failure`, not the text, in code.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct Result {
  /// A default-built `Result` is `failed` with `FailureKind::none`, a pair
  /// that no exchange ever reports.
  Status status = Status::failed;
  /// Why it failed; `FailureKind::none` unless `status` is `Status::failed`.
  FailureKind failure = FailureKind::none;
  /// The last HTTP status received; 0 when no response arrived.
  std::int32_t http_status = 0;
  /// libcurl's code for a libcurl failure; otherwise the code the fixed
  /// message goes with (usually `CURLE_OK`).
  CURLcode curl_code = CURLE_OK;
  /// Empty for `ok`; otherwise the reason.
  std::string message;
  /// What was seen of the connection attempt.
  AttemptObservation attempt;
  /// From `Transport::start` to the moment the outcome was recorded.
  std::chrono::nanoseconds elapsed{0};
};

}  // namespace orv::transport
