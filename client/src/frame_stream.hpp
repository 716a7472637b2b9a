// A bot's outgoing frames: the runs it sends, each coded against the frames
// the server has acknowledged, and when each run left, so that a relayed
// copy's arrival gives the latency through the server.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "client_clock.hpp"
#include "frame_history.hpp"
#include "message_records.hpp"
#include "motion.hpp"

namespace tarvo2::client {

// The sending half of frame streaming: makes runs of consecutive frames of
// a Motion and codes each against the baselines that the server's
// acknowledgements (`FrameAck`) allow.
class FrameStream {
 public:
  FrameStream(MotionSettings settings, std::uint32_t first_tick, unsigned frames_per_run);

  // The next run of `frames_per_run` frames (also kept as sent). Absent only
  // if the encoder refuses the frames, which synthetic frames never make it.
  std::optional<protocol::FrameRun> next_run();
  // Folds one server acknowledgement of this player's frames in.
  void acknowledged(std::uint32_t latest, std::uint32_t mask);
  // Forgets every acknowledgement (a new game membership holds none of the
  // frames sent before).
  void reset_acknowledgements();

  // The frame sent with this tick, while it is among the last 64.
  const protocol::frames::QuantFrame* sent(std::uint32_t tick) const { return sent_.find(tick); }
  // Records when the run starting at `first_tick` left; `sent_at` finds it
  // again while it is among the last 4096 runs.
  void record_send(std::uint32_t first_tick, Instant at);
  std::optional<Instant> sent_at(std::uint32_t first_tick) const;

  const Motion& motion() const { return motion_; }
  const protocol::frames::AckState& server_ack() const { return ack_; }
  std::uint32_t next_tick() const { return next_tick_; }
  unsigned frames_per_run() const { return frames_per_run_; }
  std::uint64_t runs() const { return runs_; }
  std::uint64_t runs_with_baselines() const { return runs_with_baselines_; }

 private:
  Motion motion_;
  unsigned frames_per_run_;
  std::uint32_t next_tick_;
  protocol::frames::FrameRing sent_;
  protocol::frames::AckState ack_;
  std::uint64_t runs_ = 0;
  std::uint64_t runs_with_baselines_ = 0;
  std::vector<std::pair<std::uint32_t, Instant>> send_times_;
};

// The time between two runs at `rate` runs a second (rate > 0).
inline Duration run_period(double rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / rate));
}

}  // namespace tarvo2::client
