// IP and socket addresses as plain values: comparable, hashable, printable,
// and convertible to and from the system's socket address structures.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo2::protocol {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // Standard textual forms only (dotted quad without leading zeros, RFC 4291
  // IPv6); host names are never resolved.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return family == Family::V4; }
  // The IPv4-mapped IPv6 form (::ffff:a.b.c.d) becomes IPv4; every other
  // address stays as it is.
  IpAddress canonical() const;
  // What every per-address limit counts by: an IPv4 address (or its
  // IPv4-mapped IPv6 form) stands for itself, any other IPv6 address for
  // its /64 prefix with the interface bits zeroed. One IPv6 host normally
  // holds a whole /64, so counting full addresses would let it rotate past
  // every limit; for the same reason bans and kicks match by it too.
  IpAddress limit_key() const;
  // a.b.c.d, or RFC 5952 text for IPv6.
  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope = 0;     // IPv6 only

  // a.b.c.d:port, or [v6]:port (with %scope when it has one).
  std::string to_string() const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tarvo2::protocol

template <>
struct std::hash<tarvo2::protocol::IpAddress> {
  std::size_t operator()(const tarvo2::protocol::IpAddress& a) const noexcept {
    std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint8_t>(a.family);
    for (auto b : a.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

template <>
struct std::hash<tarvo2::protocol::SocketAddress> {
  std::size_t operator()(const tarvo2::protocol::SocketAddress& a) const noexcept {
    std::size_t h = std::hash<tarvo2::protocol::IpAddress>{}(a.ip);
    h ^= (std::size_t(a.port) << 1) ^ (std::size_t(a.flowinfo) << 17) ^ (std::size_t(a.scope) << 33);
    return h * 0x9E3779B97F4A7C15ull;
  }
};
