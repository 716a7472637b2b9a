// The bind address of the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "address.hpp"

namespace tarvo2::host {

inline constexpr std::uint16_t default_port = 32082;

// Absent or empty gives 0.0.0.0:32082; otherwise ip:port, [ipv6%scope]:port,
// a bare address or :port. Host names are never resolved.
std::optional<protocol::SocketAddress> parse_bind(std::optional<std::string_view> text);

}  // namespace tarvo2::host
