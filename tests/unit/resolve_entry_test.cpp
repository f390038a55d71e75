// The resolve entry handed to libcurl.
#include "dns/resolve_entry.hpp"

#include <gtest/gtest.h>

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
      {"backend",
       "443",
       {"2001:db8::1", "[2001:db8::2]", "192.0.2.7"},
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

}  // namespace
