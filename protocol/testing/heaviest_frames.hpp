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
inline protocol::frames::QuantFrame heaviest_frame(std::uint32_t tick, std::size_t divisor = 1) {
  protocol::frames::QuantFrame f;
  f.tick = tick;
  f.words.assign(protocol::frames::limits::words / divisor, 0);
  f.word_list.assign(protocol::frames::limits::word_list / divisor, 0);
  auto sample = std::make_shared<protocol::frames::Sample>();
  sample->joints.assign(protocol::frames::limits::joints / divisor, protocol::frames::default_joint);
  sample->values.assign(protocol::frames::limits::values / divisor, 0);
  sample->camera.assign(protocol::frames::limits::camera / divisor, 0);
  f.sample = std::move(sample);
  return f;
}

}  // namespace tarvo2::harness
