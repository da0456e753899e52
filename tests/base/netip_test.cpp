/*
 * Tests parsing of addresses and CIDR prefixes, and prefix membership. ParsePrefix clears host
 * bits and prints the canonical text, and a bare address becomes a full-length prefix. Every
 * refusal quotes the input. Contains treats an IPv4-mapped IPv6 prefix as the IPv4 range it
 * denotes.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vorn::base {
namespace {

// Host bits are cleared: /31 keeps 31 bits, so the last octet 3 (binary 11) becomes 2. A mapped
// address without a length is turned into IPv4. A mapped prefix keeps its IPv6 form and is masked
// within 128 bits, so /96 clears the whole IPv4 part.
TEST(ParsePrefix, AddressesAndPrefixes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::1", "::1/128"},
      {"fe80::1%eth0", "fe80::1/128"},                 // zone dropped
      {"::ffff:10.0.0.1", "10.0.0.1/32"},              // mapped address unmapped
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},  // mapped prefix stays IPv6
      {"::ffff:10.1.2.3/96", "::ffff:0.0.0.0/96"},
      {"2001:db8::dead:beef/32", "2001:db8::/32"},
      {"10.1.2.3/31", "10.1.2.2/31"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->String(), c.out) << c.in;
  }
}

// These inputs are refused: an octet above 255 or with a leading zero, and a length with a leading
// zero, a sign, no digits or more bits than the family has. Also refused are a zone together with
// a length, a zone on IPv4, a host name, and a mapped prefix shorter than 96 bits.
TEST(ParsePrefix, RefusalsNameInputAndFault) {
  for (const char* bad :
       {"", "10.0.0.256", "10.01.0.1", "10.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/", "fe80::1%eth0/64",
        "host.example", "10.0.0.0/-1", "1.2.3.4%eth0", "::ffff:127.0.0.0/95", "::ffff:0:0/8"}) {
    auto p = ParsePrefix(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    // Quote gives the same escaped, quoted form that the error message embeds.
    EXPECT_NE(p.error().Message().find(Quote(bad)), std::string::npos) << p.error().Message();
  }
}

TEST(IPPrefix, Contains) {
  auto p = ParsePrefix("10.0.0.0/8").value();
  EXPECT_TRUE(p.Contains(ParseAddr("10.200.3.4").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("11.0.0.1").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("::ffff:10.0.0.1").value()));  // other family unless unmapped
  EXPECT_TRUE(p.Contains(ParseAddr("::ffff:10.0.0.1").value().Unmap()));
  // A mapped prefix holds IPv4 addresses as the IPv4 prefix it denotes, and still its own
  // mapped addresses; an IPv4 prefix holds only unmapped ones.
  auto m = ParsePrefix("::ffff:127.0.0.0/104").value();
  EXPECT_TRUE(m.Contains(ParseAddr("127.0.0.1").value()));
  EXPECT_TRUE(m.Contains(ParseAddr("::ffff:127.9.9.9").value()));
  EXPECT_FALSE(m.Contains(ParseAddr("128.0.0.1").value()));
  EXPECT_FALSE(m.Contains(ParseAddr("::127.0.0.1").value()));  // IPv4-compatible, not mapped
  auto m33 = ParsePrefix("::ffff:10.128.0.0/105").value();     // a length off the byte boundary
  EXPECT_TRUE(m33.Contains(ParseAddr("10.255.0.1").value()));
  EXPECT_FALSE(m33.Contains(ParseAddr("10.127.0.1").value()));
  EXPECT_TRUE(ParsePrefix("::ffff:0:0/96").value().Contains(ParseAddr("8.8.8.8").value()));
  // ::/0 is not a mapped prefix, so a plain IPv4 address falls outside it.
  EXPECT_FALSE(ParsePrefix("::/0").value().Contains(ParseAddr("8.8.8.8").value()));
  // /33 splits the third group at its top bit: 0x7fff is inside and 0x8000 is outside.
  auto q = ParsePrefix("2001:db8::/33").value();
  EXPECT_TRUE(q.Contains(ParseAddr("2001:db8:7fff::1").value()));
  EXPECT_FALSE(q.Contains(ParseAddr("2001:db8:8000::1").value()));
}

}  // namespace
}  // namespace vorn::base
