#include "resolver.hpp"

#include <memory>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace orv_fetch {
namespace {

std::vector<std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    std::string addr(text);
    bool seen = false;
    for (const std::string& a : out) seen = seen || a == addr;
    if (!seen) out.push_back(std::move(addr));
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

bool is_ip_literal(std::string_view text) {
  const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return true;
  return !bracketed && inet_pton(AF_INET, s.c_str(), buf) == 1;
}

orv::transport::Resolver make_table_resolver(
    std::map<std::string, std::vector<std::string>> table) {
  // Shared, read-only after construction: the engine may call concurrently.
  auto shared =
      std::make_shared<const std::map<std::string, std::vector<std::string>>>(std::move(table));
  return [shared](const std::string& host) -> std::vector<std::string> {
    const auto it = shared->find(host);
    if (it != shared->end()) return it->second;
    return system_lookup(host);
  };
}

}  // namespace orv_fetch
