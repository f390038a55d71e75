#pragma once

#include <orv/transport/status.hpp>

#include <curl/curl.h>

namespace orv::transport {

/// What libcurl's callbacks left behind that decides how a failing libcurl
/// code is classified.
struct EndFlags {
  bool head_done = false;       // the final head reached the host
  bool in_head = false;         // a head was being read
  bool head_too_large = false;  // the head size limit was exceeded
  bool callback_threw = false;  // on_head or on_body threw
  bool retry_refused = false;   // a second send attempt was refused
};

/// The failure kind of a transfer that libcurl ended with `code` (not
/// CURLE_OK).
FailureKind failure_kind_for(CURLcode code, const EndFlags& flags) noexcept;

}  // namespace orv::transport
