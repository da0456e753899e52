/*
 * Parses IP text with inet_pton, keeping IPv4 in the first four bytes and IPv6 in all sixteen, and
 * prints addresses back. ParsePrefix builds on ParseAddr and then clears the host bits, so an
 * IPPrefix holds its network address. Contains relies on that when it compares whole bytes and the
 * one partial byte. IPv4-mapped IPv6 (::ffff:a.b.c.d) links the two families: Unmap converts such
 * an address, and Contains lets a mapped prefix of /96 or longer hold plain IPv4 addresses.
 */
#include "base/netip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace vorn::base {

bool IPAddr::Is4In6() const {
  if (is4) return false;
  // A mapped address has ten zero bytes, then two 0xff bytes, then the IPv4 address in bytes 12 to
  // 15.
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr out;
  out.is4 = true;
  // The fresh IPAddr carries no zone, so unmapping drops it.
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4) {
    // Written by hand: inet_ntop formats IPv4 through printf, which shows in every access-log line.
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      unsigned v = bytes[i];
      if (i > 0) *p++ = '.';
      // Leading zeros are left out: 10 writes '1','0', 5 writes only '5', and 192 writes
      // '1','9','2'.
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
    }
    return std::string(buf, static_cast<size_t>(p - buf));
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone.empty()) out += "%" + zone;
  return out;
}

bool IPPrefix::IsMapped() const { return bits >= 96 && addr.Is4In6(); }

bool IPPrefix::Contains(const IPAddr& ip) const {
  const uint8_t* want = addr.bytes.data();
  int n = bits;
  if (ip.is4 != addr.is4) {
    // An IPv4 address against ::ffff:a.b.c.d/n: the last four bytes under n - 96 bits.
    if (!ip.is4 || !IsMapped()) return false;
    want += 12;
    n -= 96;
  }
  int full = n / 8, rem = n % 8;
  if (std::memcmp(ip.bytes.data(), want, static_cast<size_t>(full)) != 0) return false;
  if (rem == 0) return true;
  // Keeps the top rem bits of the partial byte, e.g. rem 3 gives mask 0xe0. want[full] needs no
  // mask because the prefix address is already masked.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (ip.bytes[full] & mask) == want[full];
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

Result<IPAddr> ParseAddr(std::string_view s) {
  auto fail = [&](std::string_view why) { return Failf("ParseAddr({}): {}", Quote(s), why); };
  if (s.empty()) return fail("unable to parse IP");
  IPAddr out;
  // Text without ':' can only be IPv4.
  if (s.find(':') == std::string_view::npos) {
    // glibc's inet_pton refuses leading zeros and anything but four decimal octets.
    std::string text(s);
    if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) != 1) return fail("unable to parse IP");
    out.is4 = true;
    return out;
  }
  std::string_view body = s;
  // The zone is split off at the first '%' and passed to inet_pton without it.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    out.zone = std::string(s.substr(pct + 1));
    body = s.substr(0, pct);
    if (out.zone.empty()) return fail("zone must be a non-empty string");
  }
  std::string text(body);
  if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) != 1) return fail("unable to parse IP");
  return out;
}

Result<IPPrefix> ParsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    auto a = ParseAddr(s);
    if (!a) return Fail(a.error());
    IPPrefix p;
    p.addr = a->Unmap();
    p.addr.zone.clear();
    p.bits = p.addr.BitLen();
    return p;
  }
  auto fail = [&](std::string_view why) { return Failf("netip.ParsePrefix({}): {}", Quote(s), why); };
  std::string_view addrText = s.substr(0, slash), bitsText = s.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) return fail("IPv6 zones cannot be present in a prefix");
  auto a = ParseAddr(addrText);
  if (!a) return fail(a.error().Message());
  // At most three digits and no leading zero, so "/08" and "/0128" fail while "/0" passes.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0'))
    return fail("bad bits after slash: " + Quote(bitsText));
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return fail("bad bits after slash: " + Quote(bitsText));
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return fail("prefix length out of range");
  if (a->Is4In6() && bits < 96) return fail("an IPv4-mapped prefix must be at least /96 long");
  IPPrefix p;
  p.addr = *a;
  p.bits = bits;
  int full = bits / 8, rem = bits % 8;
  int len = a->is4 ? 4 : 16;
  for (int i = full; i < len; ++i) {
    if (i == full && rem) p.addr.bytes[i] &= static_cast<uint8_t>(0xff << (8 - rem));
    else p.addr.bytes[i] = 0;
  }
  return p;
}

}  // namespace vorn::base
