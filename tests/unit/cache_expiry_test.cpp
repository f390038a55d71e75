// How long a cached name stays fresh.
#include "dns/cache_expiry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ot = orv::transport;

namespace {

TEST(CacheExpiry, ZeroOrNegativeIsStaleAtOnceAndHugeValuesSaturate) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  // A TTL of zero or below yields exactly now, so the entry is stale from the start rather than
  // expiring in the past.
  EXPECT_EQ(now, ot::cache_expiry(now, 0));
  EXPECT_EQ(now, ot::cache_expiry(now, -5));
  EXPECT_EQ(now + std::chrono::seconds(300), ot::cache_expiry(now, 300));
  // Too many seconds to add must clamp to time_point::max instead of wrapping around.
  EXPECT_EQ(clock::time_point::max(),
            ot::cache_expiry(now, std::numeric_limits<std::int64_t>::max()));
  // The clock's limit is expected to lie between 9.0e9 and 9.3e9 seconds from now, so this value
  // saturates while the next one still adds normally.
  EXPECT_EQ(clock::time_point::max(), ot::cache_expiry(now, 9'300'000'000LL));  // ~295 years
  EXPECT_LT(now, ot::cache_expiry(now, 9'000'000'000LL));
}

}  // namespace
