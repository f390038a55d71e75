#pragma once

// is_http_token and is_safe_header_value are public: hosts check their input
// with the same rules.
#include <orv/transport/header.hpp>

#include <string>
#include <string_view>

namespace orv::transport {

/// Equality ignoring ASCII letter case; lengths must match.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

/// `text` with A-Z turned into a-z, other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// The same into `out`, reusing its capacity.
void assign_ascii_lower(std::string& out, std::string_view text);

/// Without trailing spaces, tabs, CR and LF.
std::string_view trim_trailing_blanks(std::string_view text) noexcept;

/// Without leading spaces and tabs and trailing spaces, tabs, CR and LF.
std::string_view trim_blanks(std::string_view text) noexcept;

}  // namespace orv::transport
