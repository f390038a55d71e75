#pragma once

#include <chrono>
#include <cstdint>

namespace orv::transport {

/// When a resolution made at `now` goes stale. A TTL of 0 or below is stale
/// at once; a TTL too large for the clock saturates instead of wrapping.
std::chrono::steady_clock::time_point cache_expiry(std::chrono::steady_clock::time_point now,
                                                   std::int64_t ttl_seconds) noexcept;

}  // namespace orv::transport
