// Resolved addresses reach libcurl as one CURLOPT_RESOLVE entry, set before
// the transfer is added, so libcurl connects to exactly these addresses and
// never resolves the name itself. The entries live in one small libcurl DNS
// cache per host, freed in batches once no exchange uses it.
#include "dns/resolve_entry.hpp"

#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"
#include "exchange/request_text.hpp"

#include <iterator>
#include <limits>
#include <memory>

namespace orv::transport {

namespace {

// libcurl refuses while an easy handle still uses the share, so no exchange
// loses the entry it may yet connect with.
bool free_if_idle(CURLSH* share) noexcept { return curl_share_cleanup(share) == CURLSHE_OK; }

}  // namespace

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
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(
      curl_slist_append(nullptr, entry.c_str()), &curl_slist_free_all);
  // The entry is permanent in the host's own DNS cache: libcurl looks the
  // name up when it connects, which for a transfer that waited for a
  // connection can be long after the entry was loaded, and an entry that
  // expired by then would make libcurl resolve the name itself.
  CURLSH* const share = list ? resolve_share(op->host) : nullptr;
  if (share != nullptr && curl_easy_setopt(op->easy, CURLOPT_SHARE, share) == CURLE_OK &&
      curl_easy_setopt(op->easy, CURLOPT_RESOLVE, list.get()) == CURLE_OK) {
    op->resolve_list = list.release();  // libcurl reads it until the easy handle is gone
    add_to_multi(op);
    return;
  }
  list.reset();
  finish(op, Status::failed, FailureKind::other, CURLE_OK, "could not install resolved addresses");
}

CURLSH* TransportCore::resolve_share(const std::string& host) {
  assign_ascii_lower(share_key, host);
  if (const auto it = resolve_shares.find(share_key); it != resolve_shares.end()) return it->second;
  sweep_when_grown(resolve_shares, share_sweep_at,
                   [](const auto& held) { return free_if_idle(held.second); });
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share(curl_share_init(),
                                                               &curl_share_cleanup);
  if (!share || curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    return nullptr;
  }
  resolve_shares.emplace(share_key, share.get());
  return share.release();
}

void TransportCore::release_idle_resolve_shares() noexcept {
  for (auto it = resolve_shares.begin(); it != resolve_shares.end();) {
    it = free_if_idle(it->second) ? resolve_shares.erase(it) : std::next(it);
  }
}

}  // namespace orv::transport
