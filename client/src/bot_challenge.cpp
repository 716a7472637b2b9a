/*
 * Decides a bot's replies in a challenge. state() routes each ChallengeState to loading or
 * started, and tick_complete() advances the reported tick. Nothing is sent unless play() has set
 * the tick count. Loading resets the view, so each challenge starts with no ticks or results. A
 * participant reports tick 1 on start and one more tick for each matching TickComplete, and
 * finish() sends Finished, then SubmitResult.
 */
#include "bot_challenge.hpp"

#include <algorithm>

namespace tarvo2::client {

void ChallengePlayer::play(std::uint32_t ticks, protocol::GameResult result) {
  ticks_ = ticks;
  result_ = result;
}

ChallengePlayer::Replies ChallengePlayer::finish() {
  view_.finished_sent = true;
  Replies out;
  out.emplace_back(protocol::Finished{});
  out.emplace_back(protocol::SubmitResult{result_});
  return out;
}

ChallengePlayer::Replies ChallengePlayer::loading(const protocol::ChallengeState& state, bool in_slots) {
  view_ = ChallengeView{};
  view_.number = state.challenge_number;
  view_.stage = state.stage;
  view_.participant = in_slots;
  Replies out;
  if (in_slots && ticks_) {
    out.emplace_back(protocol::Loaded{});
    view_.loaded_sent = true;
  }
  return out;
}

ChallengePlayer::Replies ChallengePlayer::started(const protocol::ChallengeState& state, bool in_slots) {
  view_.number = state.challenge_number;
  view_.stage = state.stage;
  view_.participant = in_slots;
  if (!in_slots || !ticks_) return {};
  // Zero ticks leaves nothing to report, so the participant finishes at once.
  if (*ticks_ == 0) return finish();
  view_.tick = 1;
  Replies out;
  out.emplace_back(protocol::ReachedTick{1});
  return out;
}

ChallengePlayer::Replies ChallengePlayer::state(const protocol::ChallengeState& state,
                                                std::optional<std::uint64_t> me) {
  // Only a signed-in bot whose user id is among the slots participates.
  const bool in_slots = me && std::find(state.slots.begin(), state.slots.end(), *me) != state.slots.end();
  if (state.stage == protocol::ChallengeState::loading) return loading(state, in_slots);
  if (state.stage == protocol::ChallengeState::started) return started(state, in_slots);
  view_.stage = state.stage;
  view_.participant = false;
  return {};
}

// A participant answers the tick it was told of with the next one, or
// finishes after the last.
ChallengePlayer::Replies ChallengePlayer::tick_complete(const protocol::TickComplete& tick) {
  view_.completed_ticks.push_back(tick.tick);
  if (!ticks_ || !view_.participant || view_.stage != protocol::ChallengeState::started || tick.tick != view_.tick ||
      view_.finished_sent)
    return {};
  // With three ticks: start reports 1, TickComplete 1 gives 2, TickComplete 2 gives 3, and
  // TickComplete 3 finishes.
  if (view_.tick >= *ticks_) return finish();
  ++view_.tick;
  Replies out;
  out.emplace_back(protocol::ReachedTick{view_.tick});
  return out;
}

}  // namespace tarvo2::client
