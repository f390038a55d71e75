/*
 * Maps the transport's public enumerations to text for output: name_of gives each enumerator's own
 * spelling, and wire_name gives the protocol label for an HTTP version. Each function is a switch
 * with no default, so every listed enumerator returns from its case and only a value outside the
 * switch reaches the final return.
 */
#include "names.hpp"

namespace orv_fetch {

namespace ot = orv::transport;

// Values outside the enumerations (a newer library) print as "unknown"
// instead of failing.

std::string_view name_of(ot::Status v) {
  // The strings equal the enumerator names, so printed text and source names match one for one.
  switch (v) {
    case ot::Status::ok:
      return "ok";
    case ot::Status::cancelled:
      return "cancelled";
    case ot::Status::deadline_exceeded:
      return "deadline_exceeded";
    case ot::Status::failed:
      return "failed";
  }
  return "unknown";
}

std::string_view name_of(ot::FailureKind v) {
  switch (v) {
    case ot::FailureKind::none:
      return "none";
    case ot::FailureKind::resolve:
      return "resolve";
    case ot::FailureKind::connect:
      return "connect";
    case ot::FailureKind::tls:
      return "tls";
    case ot::FailureKind::send:
      return "send";
    case ot::FailureKind::receive:
      return "receive";
    case ot::FailureKind::truncated:
      return "truncated";
    case ot::FailureKind::protocol:
      return "protocol";
    case ot::FailureKind::attempt_refused:
      return "attempt_refused";
    case ot::FailureKind::head_too_large:
      return "head_too_large";
    case ot::FailureKind::callback_failed:
      return "callback_failed";
    case ot::FailureKind::usage:
      return "usage";
    case ot::FailureKind::other:
      return "other";
  }
  return "unknown";
}

std::string_view name_of(ot::AttemptStage v) {
  switch (v) {
    case ot::AttemptStage::none:
      return "none";
    case ot::AttemptStage::resolved:
      return "resolved";
    case ot::AttemptStage::connected:
      return "connected";
    case ot::AttemptStage::request_started:
      return "request_started";
    case ot::AttemptStage::response_started:
      return "response_started";
  }
  return "unknown";
}

std::string_view name_of(ot::HttpVersion v) {
  switch (v) {
    case ot::HttpVersion::none:
      return "none";
    case ot::HttpVersion::http1_0:
      return "http1_0";
    case ot::HttpVersion::http1_1:
      return "http1_1";
    case ot::HttpVersion::http2:
      return "http2";
    case ot::HttpVersion::http3:
      return "http3";
  }
  return "unknown";
}

std::string_view name_of(ot::BodyFraming v) {
  switch (v) {
    case ot::BodyFraming::none:
      return "none";
    case ot::BodyFraming::content_length:
      return "content_length";
    case ot::BodyFraming::chunked:
      return "chunked";
    case ot::BodyFraming::close_delimited:
      return "close_delimited";
    case ot::BodyFraming::protocol_framed:
      return "protocol_framed";
  }
  return "unknown";
}

// Unlike name_of, none has no protocol label and shares HTTP/? with unlisted values.
std::string_view wire_name(ot::HttpVersion v) {
  switch (v) {
    case ot::HttpVersion::http1_0:
      return "HTTP/1.0";
    case ot::HttpVersion::http1_1:
      return "HTTP/1.1";
    case ot::HttpVersion::http2:
      return "HTTP/2";
    case ot::HttpVersion::http3:
      return "HTTP/3";
    case ot::HttpVersion::none:
      break;
  }
  return "HTTP/?";
}

}  // namespace orv_fetch
