// What the fuzz targets here share: cutting an input into fields, and reporting a broken
// invariant (one line on stderr, the bytes that matter escaped, then abort(), which libFuzzer
// or the replay program takes for a finding).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orv_fuzz {

[[noreturn]] inline void finding(const char* target, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %s: ", target, what);
  for (const char c : detail) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      std::fputc(b, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", b);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

// `text` cut at each `separator` (which is dropped) into at most `most` fields, the last one
// taking the rest; then padded with empty fields to at least `least`.
inline std::vector<std::string> fields(std::string_view text, char separator, std::size_t least,
                                       std::size_t most) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    const std::size_t cut = out.size() + 1 < most ? text.find(separator, pos) : text.npos;
    out.emplace_back(text.substr(pos, cut == text.npos ? cut : cut - pos));
    if (cut == text.npos) break;
    pos = cut + 1;
  }
  if (out.size() < least) out.resize(least);
  return out;
}

}  // namespace orv_fuzz
