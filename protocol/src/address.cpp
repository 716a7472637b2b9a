/*
 * Builds, parses, canonicalizes and prints IP addresses on top of inet_pton and inet_ntop, adding
 * stricter rules of its own. parse picks IPv6 when the text has any colon and IPv4 otherwise, then
 * copies the network-order result straight into bytes. canonical folds the IPv4-mapped IPv6 form
 * into IPv4, and limit_key starts from that folded form. IPv6 text is built by hand so the output
 * is the same on every system.
 */
#include "address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarvo2::protocol {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // A default IpAddress has all sixteen bytes zero, so bytes 4..15 stay zero and equal IPv4 values
  // compare and hash equal.
  IpAddress ip;
  ip.family = Family::V4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.family = Family::V6;
  ip.bytes = bytes;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // At most 63 bytes leaves room for the terminator in buf; an embedded NUL is refused because
  // inet_pton would stop there and accept only a prefix.
  if (text.empty() || text.size() > 63 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton accepts only the plain dotted quad; leading zeros are refused
    // here, as they read as octal elsewhere.
    in_addr a4;
    if (inet_pton(AF_INET, buf, &a4) != 1) return std::nullopt;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      bool starts_octet = i == 0 || text[i - 1] == '.';
      if (starts_octet && text[i] == '0' && text[i + 1] != '.') return std::nullopt;
    }
    ip.family = Family::V4;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, buf, &a6) != 1) return std::nullopt;
  ip.family = Family::V6;
  std::memcpy(ip.bytes.data(), &a6, 16);
  return ip;
}

IpAddress IpAddress::canonical() const {
  if (family != Family::V6) return *this;
  // The mapped form is ten zero bytes, then FF FF, then the four IPv4 bytes.
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return *this;
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

IpAddress IpAddress::limit_key() const {
  IpAddress key = canonical();
  // Keeps the first eight bytes, the /64 prefix: 2001:db8::1 and 2001:db8::2 give the same key.
  if (!key.is_v4()) std::fill(key.bytes.begin() + 8, key.bytes.end(), std::uint8_t{0});
  return key;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (family == Family::V4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  // RFC 5952: lowercase hex groups without leading zeros, the longest run of
  // two or more zero groups (the first of equal runs) shortened to "::", and
  // the dotted tail only for IPv4-mapped addresses.
  std::uint16_t groups[8];
  // Each group is two bytes read big-endian, bytes[0] being the high byte of group 0.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  bool mapped =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
    return std::string("::ffff:") + buf;
  }
  // best_len starts at 1 so only runs of two or more qualify, and the strict > keeps the first of
  // equal runs: groups 1,0,0,2,0,0,3,4 print as "1::2:0:0:3:4".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Jumps to the run's last group; the loop's ++i then steps past it.
      i += best_len - 1;
      continue;
    }
    // No separator right after "::" or before the first group.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    char group[5];
    // A group is at most ffff, so four hex digits plus the NUL fit.
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

std::string SocketAddress::to_string() const {
  if (ip.family == IpAddress::Family::V4) return ip.to_string() + ":" + std::to_string(port);
  // IPv6 is bracketed so the port's colon can't be read as part of the address; the scope is
  // printed as its number.
  std::string s = "[" + ip.to_string();
  if (scope != 0) s += "%" + std::to_string(scope);
  return s + "]:" + std::to_string(port);
}

}  // namespace tarvo2::protocol
