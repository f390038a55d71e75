/*
 * Resolves a host name with getaddrinfo and turns each IPv4 or IPv6 result into address text. It
 * returns the distinct texts in the order getaddrinfo gave them. system_resolver simply forwards
 * to it.
 */
#include "dns/default_resolver.hpp"

#include "platform/net.hpp"

#include <algorithm>
#include <memory>

namespace orv::transport {

std::vector<std::string> default_resolver(const std::string& host) {
  std::vector<std::string> result;
  addrinfo hints{};
  // Asking for stream sockets only keeps the same address from being listed once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
  // The list is freed on every path out of the loop, including a throwing push_back.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);

  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // 65 bytes is more than the longest IPv6 text needs, 46 bytes with the terminator.
    char buffer[65] = {};
    std::string text;
    if (entry->ai_family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      if (inet_ntop(AF_INET, &addr->sin_addr, buffer, sizeof buffer) == nullptr) continue;
      text = buffer;
    } else if (entry->ai_family == AF_INET6) {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      if (inet_ntop(AF_INET6, &addr->sin6_addr, buffer, sizeof buffer) == nullptr) continue;
      text = std::string("[") + buffer + "]";
    } else {
      continue;
    }
    // The linear search keeps each address's first occurrence, so getaddrinfo's order survives.
    if (std::find(result.begin(), result.end(), text) == result.end()) {
      result.push_back(std::move(text));
    }
  }
  return result;
}

std::vector<std::string> system_resolver(const std::string& host) { return default_resolver(host); }

}  // namespace orv::transport
