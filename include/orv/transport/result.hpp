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

/// When an exchange reached each stage, each measured from the creation of
/// the exchange inside `Transport::start` (the same origin as
/// `Result::elapsed`); 0 for a stage it never reached. A plain value, filled
/// once when the exchange ends.
///
/// `queued`, `resolved`, `head` and `paused` come from the engine's own
/// clock; `connected` to `first_byte` are libcurl's measurements
/// (`CURLINFO_*_TIME_T`), which count from the moment the engine handed the
/// transfer to libcurl, moved onto the same origin. libcurl starts its clock
/// a little after that hand-over, so its stages can read slightly early;
/// the stages reached are kept in order: each is at least the one before it.
///
/// On a connection that was already open (`AttemptObservation::
/// reused_connection`) nothing was connected or negotiated for this exchange:
/// `connected` and `tls_done` are 0 and `request_sent` follows the
/// resolution. Over HTTP/2 and HTTP/3 the streams of one host share a
/// connection: only the exchange that opened it shows its connect and TLS
/// times; the others count as reused, including those that waited for that
/// connection to come up, whose wait shows in `request_sent`.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct Timings {
  /// The engine took the exchange up on its strand (admission). 0 when it
  /// was refused before that: a request error, a stopping engine, a
  /// deadline already passed.
  std::chrono::nanoseconds queued{0};
  /// The engine's own name resolution finished, with or without addresses.
  /// 0 for an IP-literal host; a cache hit shows next to `queued`.
  std::chrono::nanoseconds resolved{0};
  /// The TCP (or QUIC) connection was established. 0 on a reused connection.
  std::chrono::nanoseconds connected{0};
  /// The TLS handshake was done. 0 for http and on a reused connection.
  std::chrono::nanoseconds tls_done{0};
  /// The request was ready to go out on the connection and began to be sent
  /// (libcurl's pre-transfer time).
  std::chrono::nanoseconds request_sent{0};
  /// The first response byte arrived; an interim 1xx head counts.
  std::chrono::nanoseconds first_byte{0};
  /// The final response head was handed to `Callbacks::on_head`.
  std::chrono::nanoseconds head{0};
  /// The exchange ended: libcurl's total time for a transfer it completed,
  /// otherwise the moment the engine ended it (cancel, deadline, failed
  /// lookup, shutdown, refusal). Never later than `Result::elapsed`.
  std::chrono::nanoseconds done{0};
  /// Not a moment but a total: how long the host kept the body paused
  /// (`on_body` returned false until `Operation::resume`), up to the end.
  std::chrono::nanoseconds paused{0};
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
  /// When the exchange reached each stage.
  Timings timings;
};

}  // namespace orv::transport
