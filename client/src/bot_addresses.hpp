// The addresses the bot tools are given: the text of a server or source
// address, and whether an address stays on this machine (loopback). A bot
// aimed at a loopback server binds a loopback address of its own, and the
// load and hostile tools aim at loopback servers only.
#pragma once

#include <optional>
#include <string_view>

#include "address.hpp"

namespace tarvo2::client {

// "a.b.c.d:port" or "[v6]:port" (port 1..65535); host names are never
// resolved.
std::optional<protocol::SocketAddress> parse_address(std::string_view text);
// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback(const protocol::IpAddress& ip);

}  // namespace tarvo2::client
