// Resolved addresses reach libcurl as one CURLOPT_RESOLVE entry, set before
// the transfer is added, so libcurl connects to exactly these addresses and
// never resolves the name itself. Each entry lives in a small libcurl DNS
// cache of its own, which never holds another, freed in batches once no
// exchange uses it.
#include "dns/resolve_entry.hpp"

#include "core/http_syntax.hpp"
#include "core/transport_core.hpp"
#include "exchange/operation_state.hpp"

#include <iterator>
#include <memory>

namespace orv::transport {

namespace {

// libcurl refuses while an easy handle still uses the share, so no exchange
// loses the entry it may yet connect with.
bool free_if_idle(CURLSH* share) noexcept { return curl_share_cleanup(share) == CURLSHE_OK; }

}  // namespace

std::string build_resolve_entry(const std::string& host, const std::string& port,
                                const std::vector<std::string>& addresses) {
  std::string entry;
  assign_resolve_entry(entry, host, port, addresses);
  return entry;
}

void assign_resolve_entry(std::string& entry, const std::string& host, const std::string& port,
                          const std::vector<std::string>& addresses) {
  entry.assign(host);
  entry += ':';
  entry += port;
  entry += ':';
  const std::size_t list_start = entry.size();
  for (const std::string& address : addresses) {
    // The comma goes after any text already in the list, not by position.
    if (entry.size() != list_start) entry += ',';
    if (address.find(':') != std::string::npos && (address.empty() || address.front() != '[')) {
      entry += '[';
      entry += address;
      entry += ']';
    } else {
      entry += address;
    }
  }
}

void TransportCore::apply_addrs_and_add(const std::shared_ptr<OperationState>& op,
                                        const std::vector<std::string>& addresses) {
  assign_resolve_entry(share_key, op->host, op->port, addresses);
  ResolveShare* const held = resolve_share(share_key);
  if (held != nullptr && curl_easy_setopt(op->easy, CURLOPT_SHARE, held->share) == CURLE_OK) {
    // The entry is permanent in its share's DNS cache: libcurl looks the
    // name up when it connects, which for a transfer that waited for a
    // connection can be long after the entry was loaded, and an entry that
    // expired by then would make libcurl resolve the name itself. Once an
    // earlier transfer has loaded it there, the cache holds this very entry
    // for good, and loading it again per transfer would only cost.
    if (held->loaded) {
      add_to_multi(op);
      return;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(
        curl_slist_append(nullptr, share_key.c_str()), &curl_slist_free_all);
    if (list && curl_easy_setopt(op->easy, CURLOPT_RESOLVE, list.get()) == CURLE_OK) {
      op->resolve_list = list.release();  // libcurl reads it until the easy handle is gone
      op->resolve_loaded = &held->loaded;
      add_to_multi(op);
      return;
    }
  }
  finish(op, Status::failed, FailureKind::other, CURLE_OK, "could not install resolved addresses");
}

TransportCore::ResolveShare* TransportCore::resolve_share(const std::string& entry) {
  if (const auto it = resolve_shares.find(entry); it != resolve_shares.end()) return &it->second;
  sweep_when_grown(resolve_shares, share_sweep_at,
                   [](const auto& held) { return free_if_idle(held.second.share); });
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share(curl_share_init(),
                                                               &curl_share_cleanup);
  if (!share || curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    return nullptr;
  }
  ResolveShare& held = resolve_shares[entry];
  held.share = share.release();
  return &held;
}

void TransportCore::release_idle_resolve_shares() noexcept {
  for (auto it = resolve_shares.begin(); it != resolve_shares.end();) {
    it = free_if_idle(it->second.share) ? resolve_shares.erase(it) : std::next(it);
  }
}

}  // namespace orv::transport
