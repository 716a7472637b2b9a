// The server loop: binds the UDP socket, starts the console, the panel and
// the watch over the server folder, builds the core and drives it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "address.hpp"

namespace tarvo2::host {

// The traffic counters of one minute of the loop.
struct Traffic {
  std::uint64_t datagrams_in = 0, bytes_in = 0, datagrams_out = 0, bytes_out = 0, unreadable = 0;
};

// "{players} players online, {games} games, in {in}, out {out}{unreadable}":
// rates with one decimal over the elapsed time, counted as at least 1 s.
std::string traffic_line(std::size_t players, std::size_t games, const Traffic& traffic,
                         std::chrono::steady_clock::duration elapsed);

// When the loop gives freed heap memory back to the system: after members
// left their games or connections closed (the count of both moved), at most
// once a second, since trimming walks the whole heap.
struct HeapTrim {
  std::uint64_t seen = 0;
  std::optional<std::chrono::steady_clock::time_point> last;

  // True when a trim is due now; it then counts as done.
  bool due(std::uint64_t departed, std::chrono::steady_clock::time_point now);
  // When due next holds for the count `departed`: never while it is the
  // count seen last.
  std::chrono::steady_clock::time_point next_due(std::uint64_t departed) const;
};

// Binds the UDP socket, starts the console, builds the core and runs the
// loop until a stop signal (stop_signals::install must have run for one to
// arrive). A clean stop tells every connection, writes the closing line and
// returns success; a start-up error returns its standard text. The ignored
// "--" arguments are named in the start-up log.
std::expected<void, std::string> run(const protocol::SocketAddress& bind, const std::array<std::uint8_t, 32>& build_key,
                                     std::span<const std::string_view> ignored = {});

}  // namespace tarvo2::host
