// The records of the moderation panel and the stats document that the core
// answers with or acts on: the view of players and bans, the moderation
// actions, and the stats snapshot. The panel's threads and the loop move
// them over channels; they are never shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "address.hpp"

namespace tarvo2::stats {

// One public game as the stats document shows it.
struct PublicGame {
  std::uint8_t challenge_type = 0;
  std::uint64_t challenge = 0;
  std::optional<std::uint64_t> activity;
  // A challenge is loading, running or showing results.
  bool in_progress = false;
  // Member names in member order.
  std::vector<std::string> players;

  friend bool operator==(const PublicGame&, const PublicGame&) = default;
};

// The core's snapshot for the stats document.
struct Stats {
  std::uint64_t players_online = 0;
  // Public games with members, by ascending game id.
  std::vector<PublicGame> games;

  friend bool operator==(const Stats&, const Stats&) = default;
};

}  // namespace tarvo2::stats

namespace tarvo2::panel {

using Clock = std::chrono::steady_clock;

// One ban-list entry or one ticked player: a canonical IP address and the
// player name it goes with.
using Entry = std::pair<IpAddress, std::string>;

// The game a signed-in player is in.
struct PlayerGame {
  std::uint32_t id = 0;
  // The player is the game's first member.
  bool host = false;
  friend bool operator==(const PlayerGame&, const PlayerGame&) = default;
};

// One signed-in connection as the moderation page lists it.
struct Player {
  std::string name;
  std::string version;
  // Time since the connection was opened; the page shows whole seconds.
  Clock::duration online_for{};
  std::optional<PlayerGame> game;
  // Canonical form of the peer's address.
  IpAddress address;
  // The address is in the chat-shadowban list.
  bool shadowbanned = false;
  friend bool operator==(const Player&, const Player&) = default;
};

struct View {
  // Signed-in players by name (ASCII letters lowercased), then by address.
  std::vector<Player> players;
  // Both ban lists in address order.
  std::vector<Entry> shadowbans;
  std::vector<Entry> ip_bans;
  std::uint64_t games = 0;
  friend bool operator==(const View&, const View&) = default;
};

struct Action {
  struct ChatShadowban {
    std::vector<Entry> entries;
    friend bool operator==(const ChatShadowban&, const ChatShadowban&) = default;
  };
  struct IpBan {
    std::vector<Entry> entries;
    friend bool operator==(const IpBan&, const IpBan&) = default;
  };
  struct Lift {
    std::vector<IpAddress> chat;  // chat shadowbans to lift
    std::vector<IpAddress> ip;    // IP bans to lift
    friend bool operator==(const Lift&, const Lift&) = default;
  };
  std::variant<ChatShadowban, IpBan, Lift> kind;
  friend bool operator==(const Action&, const Action&) = default;
};

}  // namespace tarvo2::panel
