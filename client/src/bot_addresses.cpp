/*
 * Turns "a.b.c.d:port" or "[v6]:port" text into a socket address, refusing any text whose host and
 * port could be split two ways, and tells loopback addresses apart after canonicalizing them.
 */
#include "bot_addresses.hpp"

#include <charconv>

namespace tarvo2::client {

std::optional<protocol::SocketAddress> parse_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A colon left in the host marks an unbracketed IPv6 literal such as "::1:80", which is
    // refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  std::optional<protocol::IpAddress> ip = protocol::IpAddress::parse(host);
  if (!ip || (text.starts_with('[') && ip->is_v4())) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port must parse and lie in 1..65535: "80x", "0" and "70000" are all refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  protocol::SocketAddress a;
  a.ip = *ip;
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

bool is_loopback(const protocol::IpAddress& ip) {
  const protocol::IpAddress c = ip.canonical();
  if (c.is_v4()) return c.bytes[0] == 127;
  // A v6 address counts as loopback only as ::1: fifteen zero bytes, then 1.
  for (std::size_t i = 0; i < 15; ++i)
    if (c.bytes[i] != 0) return false;
  return c.bytes[15] == 1;
}

}  // namespace tarvo2::client
