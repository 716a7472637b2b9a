/*
 * Tests IpAddress parsing and printing, its canonical form, the key it yields for limits, and the
 * round trip of a SocketAddress through the system's sockaddr form.
 */
#include "address.hpp"
#include "sockaddr.hpp"

#include <gtest/gtest.h>

using tarvo2::protocol::IpAddress;

TEST(Address, ParseAndPrint) {
  struct Case {
    std::string_view text;
    const char* printed;  // nullptr: refused
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"2001:db8:0:0:1:1:0:0", "2001:db8::1:1:0:0"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::192.0.2.7", "::c000:207"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"localhost", nullptr},
      {std::string_view("1.2.3.4\0junk", 12), nullptr},
      {"", nullptr},
  };
  // Printing lowercases hex and shortens the longest run of two or more zero groups to ::, taking
  // the first run on a tie: in 2001:db8:0:0:1:1:0:0 both runs have two groups, so the first is
  // shortened, and a lone zero group stays written.
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.text);
    // Cases with no printed form must be refused: a leading zero in an IPv4 part, three parts, a
    // name, a NUL with text after it inside the view, and empty text.
    if (!c.printed) {
      EXPECT_FALSE(ip) << c.text;
      continue;
    }
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->to_string(), c.printed);
  }
}

TEST(Address, CanonicalTurnsMappedIntoIPv4) {
  EXPECT_EQ(IpAddress::parse("::ffff:192.0.2.7")->canonical(), IpAddress::v4(192, 0, 2, 7));
  EXPECT_EQ(IpAddress::parse("::1")->canonical(), *IpAddress::parse("::1"));
  EXPECT_EQ(IpAddress::parse("192.0.2.7")->canonical(), IpAddress::v4(192, 0, 2, 7));
}

TEST(Address, LimitKeyIsTheAddressForIPv4AndThePrefixFor64ForIPv6) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  // For IPv6 the key keeps the first 64 bits and zeroes the rest, so ::1 keys as ::; a mapped IPv4
  // address keys as the plain IPv4 address.
  for (const auto& c : cases) EXPECT_EQ(IpAddress::parse(c.address)->limit_key().to_string(), c.key) << c.address;
  // Two hosts of one /64 share a key; neighbouring /64s do not.
  EXPECT_EQ(IpAddress::parse("2001:db8:1:2::1")->limit_key(), IpAddress::parse("2001:db8:1:2:ffff::9")->limit_key());
  EXPECT_NE(IpAddress::parse("2001:db8:1:2::1")->limit_key(), IpAddress::parse("2001:db8:1:3::1")->limit_key());
}

TEST(Address, SocketAddressRoundTripsThroughTheSystemForm) {
  tarvo2::protocol::SocketAddress a{*IpAddress::parse("fe80::1"), 9000, 0, 3};
  sockaddr_storage ss;
  // The returned length is not needed here, because from_sockaddr reads the family written into
  // the storage.
  tarvo2::protocol::to_sockaddr(a, ss);
  EXPECT_EQ(tarvo2::protocol::from_sockaddr(ss), a);
  EXPECT_EQ(a.to_string(), "[fe80::1%3]:9000");
  tarvo2::protocol::SocketAddress b{IpAddress::v4(127, 0, 0, 1), 32082};
  tarvo2::protocol::to_sockaddr(b, ss);
  EXPECT_EQ(tarvo2::protocol::from_sockaddr(ss), b);
  EXPECT_EQ(b.to_string(), "127.0.0.1:32082");
}
