/*
 * Checks text against HTTP header syntax and lower-cases ASCII. A token must be a non-empty run of
 * tchar bytes, and a header value must hold no CR, LF or NUL. Lower-casing changes only A-Z and
 * leaves bytes of 128 and above as they were.
 */
#include "core/http_syntax.hpp"

namespace orv::transport {

namespace {

constexpr bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_http_token(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_safe_header_value(std::string_view text) noexcept {
  // The view has an explicit length of 3 because a plain "\r\n\0" literal would end at the NUL and
  // leave NUL bytes unchecked.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string out;
  assign_ascii_lower(out, text);
  return out;
}

void assign_ascii_lower(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) c = ascii_lower_char(c);
}

}  // namespace orv::transport
