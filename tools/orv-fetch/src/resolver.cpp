/*
 * Checks address literals for --resolve parsing, and builds a resolver that answers from a fixed
 * table. Names not in the table are passed to the library's system resolver.
 */
#include "resolver.hpp"

#include <memory>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace orv_fetch {

bool is_ip_literal(std::string_view text) {
  const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) text = text.substr(1, text.size() - 2);
  // Length is bounded before the copy; the brackets are already stripped.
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
  // The host is looked up exactly as passed, so it matches only in the lower-case form the table
  // keys use.
  return [shared](const std::string& host) -> std::vector<std::string> {
    const auto it = shared->find(host);
    if (it != shared->end()) return it->second;
    return orv::transport::system_resolver(host);
  };
}

}  // namespace orv_fetch
