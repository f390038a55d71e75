#include "platform/ip_address.hpp"

#include "platform/net.hpp"

#include <cstring>

namespace orv::transport::platform {

// inet_pton has the same contract on POSIX and on Windows (Vista and later):
// the whole text must be the address, nothing before or after it.
bool is_ip_address(std::string_view text) noexcept {
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    if (text.size() < 2 || text.back() != ']') return false;
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton wants a terminated string (so an embedded NUL would cut the
  // text short); nothing longer than the longest IPv6 text is an address.
  char buffer[INET6_ADDRSTRLEN + 1] = {};
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1) return true;
  in_addr v4{};
  return !bracketed && inet_pton(AF_INET, buffer, &v4) == 1;
}

}  // namespace orv::transport::platform
