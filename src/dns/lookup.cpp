// One resolution per host name at a time, however many exchanges wait for
// it; waiters are served in arrival order; successful results are cached.
#include "core/http_syntax.hpp"
#include "core/transport_core.hpp"
#include "dns/cache_expiry.hpp"
#include "dns/resolver_pool.hpp"
#include "dns/table_sweep.hpp"
#include "exchange/operation_state.hpp"
#include "platform/ip_address.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace orv::transport {

void TransportCore::lookup(const std::shared_ptr<OperationState>& op) {
  // Built in a buffer the engine keeps, so a cache hit allocates nothing
  // beyond its resolve entry; lookup never re-enters itself.
  std::string& key = lookup_key;
  bool created = false;
  SubmitResult submitted = SubmitResult::failed;
  try {
    assign_ascii_lower(key, op->host);
    if (const auto cached = dns_cache.find(key); cached != dns_cache.end()) {
      const auto now = std::chrono::steady_clock::now();
      if (cached->second.expires > now) {
        count_up(counters.name_cache_hits);
        op->timings.resolved = op->since_created(now);
        op->curl_origin = op->timings.resolved;
        // Served on the strand, no thread hop.
        apply_addrs_and_add(op, cached->second.addresses);
        return;
      }
      dns_cache.erase(cached);
      count_set(counters.name_cache_entries, dns_cache.size());
    }
    PendingLookup& pending = pending_lookups[key];
    pending.waiters.push_back(op);
    if (pending.in_flight) {
      count_up(counters.name_lookups_joined);
      return;  // coalesced with the resolution in progress
    }
    count_up(counters.name_cache_misses);
    created = true;
    pending.in_flight = true;

    // The job holds the engine only weakly: a slow resolver must not keep
    // a destroyed Transport's engine alive.
    submitted = resolver_pool->submit([engine = weak_from_this(), pool = resolver_pool, key] {
      std::vector<std::string> addresses;
      try {
        addresses = pool->resolver(key);
      } catch (...) {
        addresses.clear();  // a throwing resolver counts as "no address"
      }
      if (const auto alive = engine.lock()) {
        asio::post(alive->strand, [engine, key, addresses = std::move(addresses)]() mutable {
          if (const auto e = engine.lock()) e->on_resolved(key, std::move(addresses));
        });
      }
    });
    if (submitted == SubmitResult::queued) return;
  } catch (...) {
    submitted = SubmitResult::failed;
  }

  // Everything above ran on the strand, so a resolution this call created
  // has no other waiter yet: erasing it removes no one else.
  if (const auto it = pending_lookups.find(key); it != pending_lookups.end()) {
    if (created || (!it->second.in_flight && it->second.waiters.empty())) {
      pending_lookups.erase(it);
    }
  }
  if (submitted == SubmitResult::stopped) {
    finish(op, Status::cancelled, FailureKind::none, CURLE_OK, "transport shutdown");
  } else {
    finish(op, Status::failed, FailureKind::other, CURLE_FAILED_INIT, "resolver scheduling failed");
  }
}

void TransportCore::on_resolved(const std::string& key, std::vector<std::string> addresses) {
  const auto it = pending_lookups.find(key);
  if (it == pending_lookups.end()) return;  // shutdown cleared it: neither cached nor delivered
  // Moved out before anyone is served, so finishing a waiter (which
  // withdraws it) never touches the list being walked.
  std::vector<std::shared_ptr<OperationState>> waiters = std::move(it->second.waiters);
  pending_lookups.erase(it);

  // A text libcurl cannot read as an address would fail the whole resolve
  // entry, and only once the transfer runs: such texts are dropped here,
  // and a list left empty counts as "did not resolve".
  addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                 [](const std::string& a) { return !platform::is_ip_address(a); }),
                  addresses.end());

  const auto now = std::chrono::steady_clock::now();
  if (!addresses.empty()) {
    try {
      DnsEntry& entry = dns_cache[key];
      entry.addresses = addresses;
      entry.expires = cache_expiry(now, options.dns_ttl_seconds);
      // Names never looked up again would otherwise stay for good.
      sweep_when_grown(dns_cache, dns_sweep_at,
                       [now](const auto& cached) { return cached.second.expires <= now; });
    } catch (...) {
      // Out of memory: serve the waiters without caching.
      dns_cache.erase(key);
    }
    count_set(counters.name_cache_entries, dns_cache.size());
  }

  for (const auto& waiter : waiters) {
    if (waiter->finished) continue;
    // Finished, with or without addresses; libcurl gets the transfer now.
    waiter->timings.resolved = waiter->since_created(now);
    waiter->curl_origin = waiter->timings.resolved;
    if (addresses.empty()) {
      finish(waiter, Status::failed, FailureKind::resolve, CURLE_COULDNT_RESOLVE_HOST,
             "name resolution failed");
      continue;
    }
    try {
      apply_addrs_and_add(waiter, addresses);
    } catch (...) {
      finish(waiter, Status::failed, FailureKind::other, CURLE_FAILED_INIT,
             "resolver scheduling failed");
    }
  }
}

void TransportCore::withdraw_waiter(const OperationState& op) {
  const auto it = pending_lookups.find(ascii_lower(op.host));
  if (it == pending_lookups.end()) return;
  // The entry stays even when empty: its resolution still runs, and its
  // result is still cached.
  auto& waiters = it->second.waiters;
  waiters.erase(
      std::remove_if(waiters.begin(), waiters.end(),
                     [&op](const std::shared_ptr<OperationState>& w) { return w.get() == &op; }),
      waiters.end());
}

}  // namespace orv::transport
