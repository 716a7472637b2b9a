// What a bot knows of the server's lobby and of the game it is in: the
// membership (slot, attributes, phase, players), the skaters, the chat, and
// the latest answers to its lobby requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "codec.hpp"
#include "messages.hpp"

namespace tarvo2::client {

// What a bot sees of its game.
struct GameView {
  std::uint32_t id = 0;
  std::uint8_t slot = 0;
  protocol::GameAttributes attributes;
  std::uint8_t phase = 0;
  std::map<std::uint8_t, protocol::PlayerInfo> players;  // by slot, the bot included
};

// Follows the server's messages about lobbies and the bot's game. Whatever
// belongs to a membership (players, skaters, being in the world) goes with
// it: `leave` and `joined` start from nothing.
class GameTracker {
 public:
  const std::optional<GameView>& game() const { return game_; }
  bool in_game() const { return game_.has_value(); }
  bool in_world() const { return in_world_; }
  const std::map<std::uint64_t, protocol::codec::Bytes>& skaters() const { return skaters_; }
  const std::vector<protocol::ChatLine>& chat_lines() const { return chat_lines_; }
  const std::optional<protocol::LobbyList>& lobbies() const { return lobbies_; }
  const std::optional<std::uint8_t>& join_result() const { return join_result_; }
  const std::optional<std::uint8_t>& removed() const { return removed_; }
  const std::optional<std::uint64_t>& pong() const { return pong_; }

  // A request goes out: its previous answer is forgotten.
  void await_lobbies() { lobbies_.reset(); }
  void await_join_result() { join_result_.reset(); }
  void await_pong() { pong_.reset(); }

  // Out of the game (a LeaveGame, a Removed, or before another membership).
  void leave();
  void joined(const protocol::Joined& joined);
  void removed_for(std::uint8_t reason) { removed_ = reason; }
  void set_phase(std::uint8_t phase);
  // The slot the player took or left (its frames start over), when the bot
  // is in a game that holds it.
  std::optional<std::uint8_t> player_joined(const protocol::PlayerJoined& joined);
  std::optional<std::uint8_t> player_left(const protocol::PlayerLeft& left);
  // Folds in a message that only updates this view (a join result, a
  // skater, InWorld, a chat line, a lobby list, a pong, changed
  // attributes or privacy); false for any other.
  bool follow(const protocol::ServerMessage& message);

 private:
  std::optional<GameView> game_;
  bool in_world_ = false;
  std::map<std::uint64_t, protocol::codec::Bytes> skaters_;
  std::vector<protocol::ChatLine> chat_lines_;
  std::optional<protocol::LobbyList> lobbies_;
  std::optional<std::uint8_t> join_result_;
  std::optional<std::uint8_t> removed_;
  std::optional<std::uint64_t> pong_;
};

}  // namespace tarvo2::client
