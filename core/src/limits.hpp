// The core's common types and fixed numbers: the log sink, time types,
// disconnect reasons, leave codes and the limits of connections, games, chat
// and challenges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "endpoint.hpp"

namespace tarvo2::core {

// The log sink: one text line per call.
using LogSink = std::function<void(std::string_view)>;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// Disconnect reasons (one byte, sent in a Disconnect datagram and logged).
namespace disconnect {
inline constexpr std::uint8_t by_client = 0;        // the client sent a Disconnect
inline constexpr std::uint8_t transport = 1;        // transport rules, undecodable message, time-out, new token
inline constexpr std::uint8_t not_host = 6;         // host-only request from a non-host
inline constexpr std::uint8_t bad_nickname = 7;     // unmakeable nickname, or one holding a listed word
inline constexpr std::uint8_t not_signed_in = 8;    // no sign-in in time, or anything before it
inline constexpr std::uint8_t bad_chat = 9;         // unmakeable chat line
inline constexpr std::uint8_t reliable_flood = 10;  // reliable messages over budget
}  // namespace disconnect

// Leave codes of leave_game (besides the drop reasons above, which a dropped
// connection leaves its game with).
namespace leave {
inline constexpr std::uint8_t requested = 0;  // on request, or to go elsewhere
inline constexpr std::uint8_t ip_banned = 1;
inline constexpr std::uint8_t kicked = 4;
inline constexpr std::uint8_t inactive = 5;
}  // namespace leave

namespace limits {
inline constexpr std::size_t max_connections = 512;
inline constexpr std::size_t max_connections_per_ip = 8;
inline constexpr std::size_t max_slots = 8;
inline constexpr std::uint8_t created_max_players = 8;
inline constexpr std::size_t max_lobbies = 64;
inline constexpr std::size_t max_unreliable = protocol::transport::max_unreliable;  // larger goes reliably
inline constexpr std::int64_t connection_timeout_s = 10;  // silence, or a piece unacknowledged since queued
// Bytes queued and unacknowledged on all connections together; past it the
// connection with the most queued is closed (each is held to
// protocol::transport::max_queued on its own).
inline constexpr std::size_t max_queued_total = 64 * 1024 * 1024;
inline constexpr std::int64_t sign_in_deadline_s = 10;
inline constexpr std::int64_t member_timeout_s = 2;  // in-game keep-alive
inline constexpr std::int64_t ban_refresh_s = 1;
inline constexpr std::int64_t skater_interval_s = 2;
inline constexpr std::int64_t chat_window_s = 10;
inline constexpr std::size_t chat_lines_per_window = 5;
inline constexpr Duration challenge_countdown = std::chrono::seconds(2);
inline constexpr std::uint32_t challenge_countdown_ms = 2000;
}  // namespace limits

// Whole seconds of the time from `since` to `now` (negative spans give 0 or
// less, so a limit never fires early).
inline std::int64_t whole_seconds(Instant since, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace tarvo2::core
