// The synthetic skater a bot streams: frames that move as play does (a
// path, a board, a body and a camera), made from a seed and a tick alone.
#pragma once

#include <array>
#include <cstdint>

#include "frame_records.hpp"

namespace tarvo2::client {

struct MotionSettings {
  std::uint64_t seed = 1;
  // Every this many ticks a frame carries a sample (joints, camera, ...).
  unsigned sample_every = 4;
  unsigned joints = 20;
  // Ticks per second of the simulated game, for the speed of the motion.
  double tick_rate = 60.0;
};

// One player skating round a circle with a bobbing board, a swaying body
// and a following camera. A frame is a pure function of the settings and
// its tick, so any side that knows the settings can rebuild what was sent.
class Motion {
 public:
  Motion(MotionSettings settings, std::uint32_t first_tick);

  protocol::frames::QuantFrame frame(std::uint32_t tick) const;
  bool has_sample(std::uint32_t tick) const;
  const MotionSettings& settings() const { return settings_; }
  std::uint32_t first_tick() const { return first_tick_; }

 private:
  protocol::frames::SharedSample sample(double s, double yaw, double x, double y, double z) const;

  MotionSettings settings_;
  std::uint32_t first_tick_;
  std::array<std::uint32_t, 16> words_{};
  std::array<std::uint32_t, 4> word_list_{};
  double radius_;
  double phase_;
};

}  // namespace tarvo2::client
