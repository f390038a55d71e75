// The resolve entry handed to libcurl, and how long a cached name stays
// fresh.
#include "dns/resolve_entry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ot = orv::transport;

namespace {

TEST(ResolveEntry, AddressesKeepTheirOrderAndBareIpv6GetsBrackets) {
  struct Case {
    const char* host;
    const char* port;
    std::vector<std::string> addresses;
    const char* entry;
  };
  const Case cases[] = {
      {"backend", "443", {"2001:db8::1", "[2001:db8::2]", "192.0.2.7"},
       "backend:443:[2001:db8::1],[2001:db8::2],192.0.2.7"},
      {"backend", "80", {"192.0.2.7"}, "backend:80:192.0.2.7"},
      {"Backend.Test", "8080", {"127.0.0.1", "::1"}, "Backend.Test:8080:127.0.0.1,[::1]"},
      // Empty texts at the front leave no trace; later ones leave an empty element.
      {"h", "1", {"", "10.0.0.1", "", "10.0.0.2"}, "h:1:10.0.0.1,,10.0.0.2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.entry, ot::build_resolve_entry(c.host, c.port, c.addresses));
  }
}

TEST(CacheExpiry, ZeroOrNegativeIsStaleAtOnceAndHugeValuesSaturate) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  EXPECT_EQ(now, ot::cache_expiry(now, 0));
  EXPECT_EQ(now, ot::cache_expiry(now, -5));
  EXPECT_EQ(now + std::chrono::seconds(300), ot::cache_expiry(now, 300));
  EXPECT_EQ(clock::time_point::max(),
            ot::cache_expiry(now, std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(clock::time_point::max(), ot::cache_expiry(now, 9'300'000'000LL));  // ~295 years
  EXPECT_LT(now, ot::cache_expiry(now, 9'000'000'000LL));
}

}  // namespace
