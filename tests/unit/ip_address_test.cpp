// What counts as an address a resolver may hand back.
#include "platform/ip_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ot = orv::transport;

namespace {

// Only a single literal IPv4 or IPv6 address is accepted, with IPv6 optionally inside one pair of
// brackets. Bracketed IPv4, zone suffixes, ports, lists, surrounding blanks and hex parts are
// rejected.
TEST(IpAddress, OnlyOneWholeNumericAddressCounts) {
  const std::string usable[] = {
      "127.0.0.1",
      "192.0.2.7",
      "255.255.255.255",
      "::1",
      "[::1]",
      "2001:db8::1",
      "[2001:db8::2]",
      "::ffff:192.0.2.1",
      "[::ffff:192.0.2.1]",
      "2001:0db8:0000:0000:0000:ff00:0042:8329",
  };
  for (const std::string& text : usable) EXPECT_TRUE(ot::platform::is_ip_address(text)) << text;

  // The NUL row is built with an explicit length, so the zero byte is part of the text rather than
  // where the string ends.
  const std::string unusable[] = {
      "",
      "not-an-ip",
      "localhost",
      "127.0.0.1 ",
      " 127.0.0.1",
      "127.0.0.1:80",
      "127.0.0.1,10.0.0.1",
      std::string("127.0.0.1\0", 10),
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "0x7f.0.0.1",
      "[127.0.0.1]",
      "[::1",
      "::1]",
      "[]",
      "[",
      "[[::1]]",
      "::1::2",
      "fe80::1%eth0",
      "[fe80::1%eth0]",
      std::string(100, '1'),
  };
  for (const std::string& text : unusable) EXPECT_FALSE(ot::platform::is_ip_address(text)) << text;
}

}  // namespace
