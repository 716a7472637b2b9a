// The server: the loop that owns the UDP socket, the console writer, and the
// core that holds every connection and game.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tarvo2::server
