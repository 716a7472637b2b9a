/*
 * Keeps the bot's picture of its game current from server messages. joined() replaces the whole
 * membership, player_joined and player_left edit the slot map, and follow() folds in messages that
 * touch only this view. leave() clears the game, the world flag and the skaters together, while
 * chat, lobby answers and the removal reason carry over to the next membership.
 */
#include "bot_game.hpp"

#include <utility>

namespace tarvo2::client {

void GameTracker::leave() {
  game_.reset();
  in_world_ = false;
  skaters_.clear();
}

// A new game membership replaces the old one.
void GameTracker::joined(const protocol::Joined& joined) {
  leave();
  GameView g;
  g.id = joined.game_id;
  g.slot = joined.slot;
  g.attributes = joined.attributes;
  g.phase = joined.phase;
  // Players are keyed by slot, so a repeated slot keeps the last entry.
  for (const protocol::PlayerInfo& p : joined.players) g.players[p.slot] = p;
  game_ = std::move(g);
}

void GameTracker::set_phase(std::uint8_t phase) {
  if (game_) game_->phase = phase;
}

std::optional<std::uint8_t> GameTracker::player_joined(const protocol::PlayerJoined& joined) {
  if (!game_) return std::nullopt;
  game_->players[joined.slot] = protocol::PlayerInfo{joined.user_id, joined.slot, joined.name};
  return joined.slot;
}

std::optional<std::uint8_t> GameTracker::player_left(const protocol::PlayerLeft& left) {
  std::optional<std::uint8_t> slot;
  if (game_) {
    for (auto it = game_->players.begin(); it != game_->players.end(); ++it) {
      if (it->second.user_id == left.user_id) {
        slot = it->first;
        game_->players.erase(it);
        break;
      }
    }
  }
  // Skaters are keyed by user id and are dropped even when no game is tracked.
  skaters_.erase(left.user_id);
  return slot;
}

bool GameTracker::follow(const protocol::ServerMessage& message) {
  using namespace protocol;
  if (const auto* result = message.get<JoinResult>()) {
    join_result_ = result->code;
  } else if (const auto* skater = message.get<Skater>()) {
    // A Skater without bytes is stored as empty bytes, not erased, so the user stays in skaters().
    skaters_[skater->user_id] = skater->skater ? *skater->skater : protocol::codec::Bytes{};
  } else if (message.get<InWorld>()) {
    in_world_ = true;
  } else if (const auto* line = message.get<ChatLine>()) {
    chat_lines_.push_back(*line);
  } else if (const auto* list = message.get<LobbyList>()) {
    lobbies_ = *list;
  } else if (const auto* pong = message.get<Pong>()) {
    pong_ = pong->stamp;
  } else if (const auto* changed = message.get<AttributesChanged>()) {
    if (game_) game_->attributes = changed->attributes;
  } else if (const auto* privacy = message.get<PrivacyChanged>()) {
    if (game_) game_->attributes.is_private = privacy->is_private;
  } else {
    return false;
  }
  return true;
}

}  // namespace tarvo2::client
