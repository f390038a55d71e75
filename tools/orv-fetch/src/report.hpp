#pragma once

// Human-readable text for -i and -v, written to stderr.

#include <orv/transport.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orv_fetch {

/// Status line, header lines and the blank line, each line after `prefix`.
std::string head_text(const orv::transport::ResponseHead& head, std::string_view prefix);

/// "> METHOD URL", the request headers and the body size, for -v.
std::string request_text(const orv::transport::HttpRequest& request, std::size_t body_size);

/// One "* ..." line with the outcome, for -v.
std::string outcome_text(const orv::transport::Result& result);

/// One "* statistics: name=value ..." line, for --stats; the names are the
/// fields of `Statistics`, with `completed` split by status.
std::string statistics_text(const orv::transport::Statistics& stats);

}  // namespace orv_fetch
