#include "bind_address.hpp"

#include "ascii.hpp"
#include "utf8.hpp"

namespace tarvo2::host {

namespace {

// An optional single "+" and one or more decimal digits, at most 65535.
std::optional<std::uint16_t> port_text(std::string_view text) {
  // The upper bound of 65535 rejects larger numbers, so the narrowing cast below cannot lose bits.
  const std::optional<std::uint64_t> port = text::parse_unsigned(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<protocol::SocketAddress> full_socket_address(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    // A closing bracket must be followed by a colon, so "[::1]" without a port is not taken here.
    if (close == std::string_view::npos || s.substr(close + 1, 1) != ":") return std::nullopt;
    std::string_view inside = s.substr(1, close - 1);
    std::uint32_t scope = 0;
    // The scope after "%" is a decimal number up to UINT32_MAX; "[fe80::1%2]:80" gives scope 2 and
    // port 80.
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      auto parsed = text::parse_decimal(inside.substr(pct + 1), UINT32_MAX);
      if (!parsed) return std::nullopt;
      scope = static_cast<std::uint32_t>(*parsed);
      inside = inside.substr(0, pct);
    }
    auto ip = protocol::IpAddress::parse(inside);
    auto port = port_text(s.substr(close + 2));
    if (!ip || ip->is_v4() || !port) return std::nullopt;
    return protocol::SocketAddress{*ip, *port, 0, scope};
  }
  auto colon = s.rfind(':');
  // Only one colon is allowed in this form, so unbracketed IPv6 text such as "::1" is not split at
  // a colon.
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  auto ip = protocol::IpAddress::parse(s.substr(0, colon));
  auto port = port_text(s.substr(colon + 1));
  // The unbracketed ip:port form takes IPv4 only.
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return protocol::SocketAddress{*ip, *port, 0, 0};
}

}  // namespace

std::optional<protocol::SocketAddress> parse_bind(std::optional<std::string_view> text) {
  const protocol::SocketAddress any{protocol::IpAddress::v4(0, 0, 0, 0), default_port, 0, 0};
  if (!text) return any;
  std::string_view s = text::trim_unicode(*text);
  if (s.empty()) return any;
  if (auto full = full_socket_address(s)) return full;
  // A bare address: IPv6 text may itself begin with a colon (::1).
  if (s.find('%') == std::string_view::npos) {
    if (auto ip = protocol::IpAddress::parse(s)) return protocol::SocketAddress{*ip, default_port, 0, 0};
  }
  if (s.starts_with(':')) {
    if (auto port = port_text(s.substr(1))) return protocol::SocketAddress{any.ip, *port, 0, 0};
  }
  // Host names and malformed text end here.
  return std::nullopt;
}

}  // namespace tarvo2::host
