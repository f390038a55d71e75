// How long a resolved name stays in the engine's cache.
#include "dns/cache_expiry.hpp"

#include <limits>

namespace orv::transport {

std::chrono::steady_clock::time_point cache_expiry(std::chrono::steady_clock::time_point now,
                                                   std::int64_t ttl_seconds) noexcept {
  using clock = std::chrono::steady_clock;
  // A TTL of zero or below returns now itself, so the entry is already stale at any later check.
  if (ttl_seconds <= 0) return now;
  // This is the largest whole-second count whose nanosecond product fits in int64, about 9.2e9
  // seconds; a larger TTL saturates to the maximum duration instead of overflowing the
  // multiplication.
  constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  const std::chrono::nanoseconds ttl = ttl_seconds > max_seconds
                                           ? std::chrono::nanoseconds::max()
                                           : std::chrono::nanoseconds(ttl_seconds * 1'000'000'000);
  const auto room = clock::time_point::max() - now;
  // Comparing the TTL with the room left below the clock's maximum, rather than adding first,
  // keeps the sum from overflowing. For example, a now within a minute of the maximum plus a 300 s
  // TTL gives the maximum.
  if (room <= std::chrono::duration_cast<clock::duration>(ttl)) return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(ttl);
}

}  // namespace orv::transport
