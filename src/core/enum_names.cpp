/*
 * Turns each of the library's public enumerations into the name of its enumerator, as static text
 * for logs and reports, with one overload per type. Every overload is a switch that returns a
 * string literal, so the returned views never dangle and nothing is allocated or thrown. The text
 * is the enumerator's spelling in code, so renaming an enumerator means changing its text here as
 * well.
 */
#include <orv/transport/http_version.hpp>
#include <orv/transport/response.hpp>
#include <orv/transport/result.hpp>
#include <orv/transport/sse.hpp>
#include <orv/transport/status.hpp>

// Each switch names every enumerator and has no default, so the compiler's
// switch warning catches an enumerator added without its name. Values outside
// the enumeration (stored by a newer library) fall through to "unknown".

namespace orv::transport {

// A stored byte past the enumeration, such as `static_cast<Status>(4)`, matches no case, leaves
// the switch and gets "unknown" from the final return; every overload below works the same way.
std::string_view to_string(Status value) noexcept {
  switch (value) {
    case Status::ok:
      return "ok";
    case Status::cancelled:
      return "cancelled";
    case Status::deadline_exceeded:
      return "deadline_exceeded";
    case Status::failed:
      return "failed";
  }
  return "unknown";
}

// Thirteen cases cover the stored values 0 to 12 from status.hpp, so a byte of 13 or more yields
// "unknown".
std::string_view to_string(FailureKind value) noexcept {
  switch (value) {
    case FailureKind::none:
      return "none";
    case FailureKind::resolve:
      return "resolve";
    case FailureKind::connect:
      return "connect";
    case FailureKind::tls:
      return "tls";
    case FailureKind::send:
      return "send";
    case FailureKind::receive:
      return "receive";
    case FailureKind::truncated:
      return "truncated";
    case FailureKind::protocol:
      return "protocol";
    case FailureKind::attempt_refused:
      return "attempt_refused";
    case FailureKind::head_too_large:
      return "head_too_large";
    case FailureKind::callback_failed:
      return "callback_failed";
    case FailureKind::usage:
      return "usage";
    case FailureKind::other:
      return "other";
  }
  return "unknown";
}

// Names are code identifiers, not protocol spellings: HTTP/1.1 prints as "http1_1", so log readers
// should not expect the wire form.
std::string_view to_string(VersionPolicy value) noexcept {
  switch (value) {
    case VersionPolicy::automatic:
      return "automatic";
    case VersionPolicy::http1_1:
      return "http1_1";
    case VersionPolicy::http2_prior_knowledge:
      return "http2_prior_knowledge";
    case VersionPolicy::prefer_http3:
      return "prefer_http3";
    case VersionPolicy::http3_only:
      return "http3_only";
  }
  return "unknown";
}

// "none" here is a real enumerator and differs from "unknown", which only marks a value outside
// the enumeration.
std::string_view to_string(HttpVersion value) noexcept {
  switch (value) {
    case HttpVersion::none:
      return "none";
    case HttpVersion::http1_0:
      return "http1_0";
    case HttpVersion::http1_1:
      return "http1_1";
    case HttpVersion::http2:
      return "http2";
    case HttpVersion::http3:
      return "http3";
  }
  return "unknown";
}

// Each framing kind prints its own identifier, and "none" is again an enumerator rather than a
// missing value.
std::string_view to_string(BodyFraming value) noexcept {
  switch (value) {
    case BodyFraming::none:
      return "none";
    case BodyFraming::content_length:
      return "content_length";
    case BodyFraming::chunked:
      return "chunked";
    case BodyFraming::close_delimited:
      return "close_delimited";
    case BodyFraming::protocol_framed:
      return "protocol_framed";
  }
  return "unknown";
}

// The five stages print in the order they are declared, from "none" to "response_started".
std::string_view to_string(AttemptStage value) noexcept {
  switch (value) {
    case AttemptStage::none:
      return "none";
    case AttemptStage::resolved:
      return "resolved";
    case AttemptStage::connected:
      return "connected";
    case AttemptStage::request_started:
      return "request_started";
    case AttemptStage::response_started:
      return "response_started";
  }
  return "unknown";
}

// `SseError::none` prints "none", never an empty string, so a log line always shows a name.
std::string_view to_string(SseError value) noexcept {
  switch (value) {
    case SseError::none:
      return "none";
    case SseError::limit_exceeded:
      return "limit_exceeded";
    case SseError::invalid_utf8:
      return "invalid_utf8";
    case SseError::misuse:
      return "misuse";
  }
  return "unknown";
}

}  // namespace orv::transport
