// A bot's part in the timed challenges of its game: what it saw of the
// current one and, when asked to play them, the answers a participant
// gives (Loaded, ReachedTick one tick after another, Finished and
// SubmitResult).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "messages.hpp"

namespace tarvo2::client {

// The bot's part in a challenge (when it plays them, see `play_challenges`).
struct ChallengeView {
  std::uint32_t number = 0;
  std::uint8_t stage = 0;  // of the last ChallengeState
  bool participant = false;
  bool loaded_sent = false;
  std::uint32_t tick = 0;  // last tick reported
  bool finished_sent = false;
  bool finishing = false;
  std::vector<std::uint32_t> completed_ticks;
  std::optional<protocol::ChallengeResults> results;
  bool results_closed = false;
};

// Follows the challenge flow and gives the messages the bot answers with
// (none unless `play` was called): a participant reports each tick only
// after the server completed the one before, and finishes once.
class ChallengePlayer {
 public:
  using Replies = std::vector<protocol::ClientMessage>;

  // Answer challenges: `ticks` ticks, then `result`.
  void play(std::uint32_t ticks, protocol::GameResult result);
  const ChallengeView& view() const { return view_; }
  // Forgets the challenge (the bot left its game).
  void reset() { view_ = ChallengeView{}; }

  // `me` is the bot's user id, when signed in.
  Replies state(const protocol::ChallengeState& state, std::optional<std::uint64_t> me);
  Replies tick_complete(const protocol::TickComplete& tick);
  void round_finishing() { view_.finishing = true; }
  void results(const protocol::ChallengeResults& results) { view_.results = results; }
  void results_closed() { view_.results_closed = true; }

 private:
  Replies loading(const protocol::ChallengeState& state, bool in_slots);
  Replies started(const protocol::ChallengeState& state, bool in_slots);
  Replies finish();

  std::optional<std::uint32_t> ticks_;  // set by `play`
  protocol::GameResult result_;
  ChallengeView view_;
};

}  // namespace tarvo2::client
