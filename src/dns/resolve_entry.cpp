// Resolved addresses reach libcurl as one CURLOPT_RESOLVE entry, set before
// the transfer is added, so libcurl connects to exactly these addresses and
// never resolves the name itself.
#include "dns/resolve_entry.hpp"

#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <limits>

namespace orv::transport {

std::string build_resolve_entry(const std::string& host, const std::string& port,
                                const std::vector<std::string>& addresses) {
  std::string list;
  for (const std::string& address : addresses) {
    if (!list.empty()) list += ',';
    if (address.find(':') != std::string::npos && (address.empty() || address.front() != '[')) {
      list += '[';
      list += address;
      list += ']';
    } else {
      list += address;
    }
  }
  std::string entry;
  entry.reserve(host.size() + port.size() + list.size() + 2);
  entry += host;
  entry += ':';
  entry += port;
  entry += ':';
  entry += list;
  return entry;
}

std::chrono::steady_clock::time_point cache_expiry(std::chrono::steady_clock::time_point now,
                                                   std::int64_t ttl_seconds) noexcept {
  using clock = std::chrono::steady_clock;
  if (ttl_seconds <= 0) return now;
  constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  const std::chrono::nanoseconds ttl = ttl_seconds > max_seconds
                                           ? std::chrono::nanoseconds::max()
                                           : std::chrono::nanoseconds(ttl_seconds * 1'000'000'000);
  const auto room = clock::time_point::max() - now;
  if (room <= std::chrono::duration_cast<clock::duration>(ttl)) return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(ttl);
}

void TransportCore::apply_addrs_and_add(const std::shared_ptr<OperationState>& op,
                                        const std::vector<std::string>& addresses) {
  const std::string entry = build_resolve_entry(op->host, op->port, addresses);
  curl_slist* list = curl_slist_append(nullptr, entry.c_str());
  if (list != nullptr && curl_easy_setopt(op->easy, CURLOPT_RESOLVE, list) == CURLE_OK) {
    op->resolve_list = list;  // libcurl reads it until the easy handle is gone
    add_to_multi(op);
    return;
  }
  if (list != nullptr) curl_slist_free_all(list);
  finish(op, Status::failed, FailureKind::other, CURLE_OK, "could not install resolved addresses");
}

}  // namespace orv::transport
