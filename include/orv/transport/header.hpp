#pragma once

#include <orv/transport/export.hpp>

#include <string>
#include <string_view>

namespace orv::transport {

/// One header line. In a request: sent in order, `name` and `value`
/// unchanged (an empty value, or one of spaces and tabs only, is sent as an
/// empty header). In a response:
/// the name lower-cased, name and value trimmed of surrounding blanks.
///
/// A request header name must be an HTTP token and a value must not hold
/// CR, LF or NUL; otherwise the exchange fails with "invalid header" before
/// anything is sent.
///
/// @par Thread safety
/// @e Distinct @e objects: Safe.@n
/// @e Shared @e objects: Unsafe. A plain value: several threads may read one
/// at once, but none may while another writes it.
struct Header {
  std::string name;   ///< The field name.
  std::string value;  ///< The field value.
};

/// True for a non-empty HTTP token (RFC 9110 tchar only: ASCII letters,
/// digits and the fifteen marks the RFC allows): what a request method or a
/// header name must be, so that no text can add lines to the request.
/// `Transport::start` applies it; hosts may check their input with it first.
ORV_TRANSPORT_EXPORT bool is_http_token(std::string_view text) noexcept;

/// True when a header value holds no CR, LF or NUL: what a request header
/// value must be. `Transport::start` applies it; hosts may check their input
/// with it first.
ORV_TRANSPORT_EXPORT bool is_safe_header_value(std::string_view text) noexcept;

}  // namespace orv::transport
