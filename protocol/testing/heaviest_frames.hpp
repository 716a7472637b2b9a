// The heaviest frames the limits allow, for tests and benchmarks of what
// decoding may cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame_history.hpp"

namespace tarvo2::harness {

// A frame at `tick` with every list at its limit (divided by `divisor`), all
// values zero: a few bytes coded, the most values decoded.
inline frames::QuantFrame heaviest_frame(std::uint32_t tick, std::size_t divisor = 1) {
  frames::QuantFrame f;
  f.tick = tick;
  f.words.assign(frames::limits::words / divisor, 0);
  f.word_list.assign(frames::limits::word_list / divisor, 0);
  auto sample = std::make_shared<frames::Sample>();
  sample->joints.assign(frames::limits::joints / divisor, frames::default_joint);
  sample->values.assign(frames::limits::values / divisor, 0);
  sample->camera.assign(frames::limits::camera / divisor, 0);
  f.sample = std::move(sample);
  return f;
}

}  // namespace tarvo2::harness
