// The server: the loop that owns the UDP socket, the console writer, and the
// core that holds every connection and game.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "channel.hpp"

namespace tarvo2::server {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---------------------------------------------------------------------------
// Loop, console and command line (loop.cpp)
// ---------------------------------------------------------------------------

// The log writer: a bounded channel of lines drained by the "console" thread.
// Copies share the channel; a line that does not fit is dropped.
class Console {
 public:
  static constexpr std::size_t capacity = 1024;

  // Starts the "console" thread; without it, lines are written at once.
  static Console start();
  void line(std::string text) const;

 private:
  channel::Sender<std::string> sender_;
};

// The log sink of the core and the panel: one text line per call.
using LogSink = std::function<void(std::string_view)>;

inline constexpr std::uint16_t default_port = 32082;

// The bind address of the command line: absent or empty gives 0.0.0.0:32082;
// host names are never resolved.
std::optional<SocketAddress> parse_bind(std::optional<std::string_view> text);

// Binds the UDP socket, starts the console, builds the core and runs the
// loop for ever. Returns only with a start-up error, as its standard text.
std::string run(const SocketAddress& bind, const std::array<std::uint8_t, 32>& build_key);

// ---------------------------------------------------------------------------
// Core (connections.cpp, lobbies.cpp, dispatch.cpp, challenges.cpp, relay.cpp,
// moderate.cpp)
// ---------------------------------------------------------------------------

}  // namespace tarvo2::server
