// IP addresses and prefixes: parsing (no leading zeros in IPv4, optional IPv6 zone),
// IPv4-mapped handling, masking, containment and text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::base {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes when is4
  bool is4 = false;
  std::string zone;  // IPv6 zone, kept by ParseAddr

  int BitLen() const { return is4 ? 32 : 128; }
  bool Is4In6() const;
  IPAddr Unmap() const;  // IPv4-mapped IPv6 to plain IPv4; others unchanged
  std::string String() const;
  bool operator==(const IPAddr& o) const = default;
};

struct IPPrefix {
  IPAddr addr;  // masked, no zone
  int bits = 0;

  // Same family only, the ip's zone ignored; except that a prefix inside ::ffff:0:0/96 also
  // holds the IPv4 addresses it denotes (::ffff:10.0.0.0/104 holds 10.1.2.3), since client
  // addresses are unmapped before they are judged.
  bool Contains(const IPAddr& ip) const;
  bool IsMapped() const;       // inside ::ffff:0:0/96 (and at least /96 long)
  std::string String() const;  // "10.0.0.0/8"
  bool operator==(const IPPrefix& o) const = default;
};

// An IPv4 dotted quad (no leading zeros) or IPv6 text with an optional "%zone".
Result<IPAddr> ParseAddr(std::string_view s);

// An address (prefix of full length, IPv4-mapped turned into IPv4, zone dropped) or a CIDR
// prefix whose host bits are cleared (10.1.2.3/8 is 10.0.0.0/8; IPv4-mapped IPv6 stays IPv6).
// An IPv4-mapped address with a length under 96 is refused: such a prefix reaches past the
// mapped range and would hold no IPv4 client.
Result<IPPrefix> ParsePrefix(std::string_view s);

}  // namespace vorn::base
