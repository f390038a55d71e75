#pragma once

// is_http_token and is_safe_header_value are public: hosts check their input
// with the same rules.
#include <orv/transport/header.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::transport {

/// `c` with A-Z turned into a-z.
constexpr char ascii_lower_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

/// Equality ignoring ASCII letter case; lengths must match. Inline: the
/// head parser compares every header name with it.
inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

/// `text` with A-Z turned into a-z, other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// The same into `out`, reusing its capacity.
void assign_ascii_lower(std::string& out, std::string_view text);

/// Without trailing spaces, tabs, CR and LF.
inline std::string_view trim_trailing_blanks(std::string_view text) noexcept {
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    text.remove_suffix(1);
  }
  return text;
}

/// Without leading spaces and tabs and trailing spaces, tabs, CR and LF.
inline std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return trim_trailing_blanks(text);
}

}  // namespace orv::transport
