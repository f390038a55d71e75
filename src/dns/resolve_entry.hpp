#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::transport {

/// The CURLOPT_RESOLVE entry "host:port:addr,addr,...": host and port as
/// the URL gave them, addresses in order, a bare IPv6 address bracketed.
std::string build_resolve_entry(const std::string& host, const std::string& port,
                                const std::vector<std::string>& addresses);

/// The same into `entry`, reusing its capacity.
void assign_resolve_entry(std::string& entry, const std::string& host, const std::string& port,
                          const std::vector<std::string>& addresses);

/// When a resolution made at `now` goes stale. A TTL of 0 or below is stale
/// at once; a TTL too large for the clock saturates instead of wrapping.
std::chrono::steady_clock::time_point cache_expiry(std::chrono::steady_clock::time_point now,
                                                   std::int64_t ttl_seconds) noexcept;

}  // namespace orv::transport
