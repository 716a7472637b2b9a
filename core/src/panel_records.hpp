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
#include "limits.hpp"

namespace tarvo2::core::stats {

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

}  // namespace tarvo2::core::stats

namespace tarvo2::core::panel {

// One ban-list entry or one ticked player: a canonical IP address and the
// player name it goes with.
using Entry = std::pair<protocol::IpAddress, std::string>;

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
  protocol::IpAddress address;
  // The address is in the chat-shadowban list.
  bool shadowbanned = false;
  // Other signed-in players on the same address: a ban of this one hits
  // them too.
  std::uint32_t same_address = 0;
  // This player's lines among the view's chat, and the index there of the
  // newest one.
  std::uint32_t chat_lines = 0;
  std::optional<std::size_t> newest_chat{};
  // Tells the player apart from other signed-in players whose names read
  // the same (ASCII letters lowercased): "#" and the last digits of the user
  // id, as few as tell them apart and at least four. Empty when no other
  // player's name reads the same.
  std::string tag{};
  friend bool operator==(const Player&, const Player&) = default;
};

// One chat line as the core passed it on.
struct ChatLine {
  // Time since the line was said.
  Clock::duration ago{};
  std::uint32_t game = 0;
  std::string name;
  std::string text;
  // Sent back to its sender alone: the sender's address was chat-shadowbanned.
  bool shadowbanned = false;
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

struct View {
  // Signed-in players by name (ASCII letters lowercased), then by address.
  std::vector<Player> players;
  // Both ban lists in address order.
  std::vector<Entry> shadowbans;
  std::vector<Entry> ip_bans;
  // Names of the signed-in players each ban covers, one list per entry of
  // `shadowbans` and of `ip_bans`, by the players' order.
  // Each name carries its player's tag, if any (`Player::tag`).
  std::vector<std::vector<std::string>> shadowban_players;
  std::vector<std::vector<std::string>> ip_ban_players;
  // The latest chat lines, newest first.
  std::vector<ChatLine> chat;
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
    std::vector<protocol::IpAddress> chat;  // chat shadowbans to lift
    std::vector<protocol::IpAddress> ip;    // IP bans to lift
    friend bool operator==(const Lift&, const Lift&) = default;
  };
  std::variant<ChatShadowban, IpBan, Lift> kind;
  friend bool operator==(const Action&, const Action&) = default;
};

// One address an action named: the name it was ticked under (empty for a
// lift) and every player signed in on it when the action was carried out.
struct Hit {
  protocol::IpAddress address;
  std::string name;
  std::vector<std::string> players;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// The core's answer to an action: the one-line answer and what it hit, in
// the action's order.
struct Outcome {
  std::string answer;
  std::vector<Hit> hits;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

}  // namespace tarvo2::core::panel
