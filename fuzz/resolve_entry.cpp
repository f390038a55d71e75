// Fuzzes the address entry handed to libcurl with any host, port and address texts, and reads
// the entry back the way libcurl will: [+]host:port:addr,addr,... An entry is either refused
// (empty) or whole: its host and port are the ones given, every element is one of the addresses
// given, in their order, an IPv6 address always inside exactly one pair of brackets, and no
// usable address (a valid IPv4 or IPv6 literal) is left out or refused.
//
// Input layout: 1 header byte, the separator; the rest is cut at each separator into the host,
// the port and then the addresses.
#include "dns/resolve_entry.hpp"
#include "harness.hpp"
#include "platform/net.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, std::string_view entry) {
  orv_fuzz::finding("resolve entry", what, entry);
}

bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

bool bracketed(std::string_view s) { return s.size() >= 2 && s.front() == '[' && s.back() == ']'; }

bool ip_literal(const std::string& text) {
  if (has(text, '\0')) return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  const std::string bare = bracketed(text) ? text.substr(1, text.size() - 2) : text;
  return inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether element `e` of the entry stands for address `a`: as it is, or a bare IPv6 address
// in brackets. An address with a colon outside brackets must never appear bare.
bool stands_for(std::string_view e, std::string_view a) {
  const bool bare_v6 = has(a, ':') && (a.empty() || a.front() != '[');
  if (bare_v6) return e.size() == a.size() + 2 && bracketed(e) && e.substr(1, a.size()) == a;
  return e == a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char separator = static_cast<char>(data[0]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> pieces = orv_fuzz::fields(rest, separator, 3, 68);
  const std::string& host = pieces[0];
  const std::string& port = pieces[1];
  const std::vector<std::string> addresses(pieces.begin() + 2, pieces.end());

  const std::string entry = orv::transport::build_resolve_entry(host, port, addresses);

  // What a sound entry would carry. Hosts reach the builder from the URL parser, which never
  // yields a colon outside an IPv6 literal (those are never resolved) or a NUL.
  const bool sound_host = !host.empty() && !has(host, ':') && !has(host, '\0') && !has(host, ',');
  const bool usable = std::any_of(addresses.begin(), addresses.end(), ip_literal);
  if (entry.empty()) {
    if (sound_host && digits(port) && usable) fail("a usable entry was refused", entry);
    return 0;
  }

  // A leading '+' may mark the entry; the host itself may begin with one too.
  std::string_view text = entry;
  const std::string prefix = host + ":" + port + ":";
  if (text.substr(0, prefix.size()) != prefix && text.front() == '+') text.remove_prefix(1);
  if (text.substr(0, prefix.size()) != prefix) fail("host and port not as given", entry);
  text.remove_prefix(prefix.size());

  // With commas or NULs inside the texts the list cannot be read back unambiguously.
  const auto ambiguous = [](const std::string& a) { return has(a, ',') || has(a, '\0'); };
  if (std::any_of(addresses.begin(), addresses.end(), ambiguous) || has(host, '\0') ||
      has(port, '\0')) {
    return 0;
  }
  std::vector<std::string_view> elements;
  for (std::size_t pos = 0; !text.empty();) {
    const std::size_t cut = text.find(',', pos);
    elements.push_back(text.substr(pos, cut == std::string_view::npos ? cut : cut - pos));
    if (cut == std::string_view::npos) break;
    pos = cut + 1;
  }

  // Every element stands for the next address it can; a usable address may not be skipped.
  std::size_t next = 0;
  for (const std::string_view e : elements) {
    while (next < addresses.size() && !stands_for(e, addresses[next])) {
      if (ip_literal(addresses[next])) fail("a usable address was left out", entry);
      ++next;
    }
    if (next == addresses.size()) fail("an element that stands for no address, in order", entry);
    ++next;
  }
  for (; next < addresses.size(); ++next) {
    if (ip_literal(addresses[next])) fail("a usable address was left out at the end", entry);
  }
  return 0;
}
