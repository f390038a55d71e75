#pragma once

#include <orv/transport/export.hpp>
#include <orv/transport/header.hpp>
#include <orv/transport/http_version.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::transport {

/// How the body of a response is delimited, decided when the final head is
/// complete. Values are fixed.
enum class BodyFraming : std::uint8_t {
  none = 0,             ///< No body: HEAD request, or status 204 or 304.
  content_length = 1,   ///< One valid Content-Length and no Transfer-Encoding.
  chunked = 2,          ///< Transfer-Encoding ending in chunked.
  close_delimited = 3,  ///< Ends when the connection closes: not a normal end.
  protocol_framed = 4,  ///< HTTP/2 or HTTP/3: the stream end delimits the body.
};

/// The enumerator's name as spelled in code, for logs and reports:
/// "close_delimited" for `BodyFraming::close_delimited`; "unknown" for a value outside the
/// enumeration (one stored by a newer library, say). The text is static.
ORV_TRANSPORT_EXPORT std::string_view to_string(BodyFraming value) noexcept;

/// The final (non-1xx) response head, handed to `Callbacks::on_head` by
/// reference, valid only during that call (copy what you keep). Interim
/// heads are never reported.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. The one handed to `on_head` is seen by that
/// call only; a copy is a plain value.
struct ResponseHead {
  /// The status code (leading digits of the status line's second token,
  /// at most three); 0 if there are none.
  std::int32_t status = 0;
  /// The version the status line names.
  HttpVersion version = HttpVersion::none;
  /// How the body that follows is delimited.
  BodyFraming framing = BodyFraming::none;
  /// Header fields in arrival order; names lower-cased, names and values
  /// trimmed. A folded continuation line (one that begins with a space or
  /// tab) is joined to the previous value with one space; one with nothing
  /// else on it adds nothing and does not end the head.
  std::vector<Header> headers;
};

}  // namespace orv::transport
