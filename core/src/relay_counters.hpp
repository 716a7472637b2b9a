// What the frame relay did with the runs it was given.
#pragma once

#include <cstdint>

namespace tarvo2::server {

// What the frame relay did with the runs it was given, by outcome. Read by
// the operators' metrics.
struct FrameRelayCounters {
  std::uint64_t relayed = 0;        // decoded, acknowledged and sent on
  std::uint64_t frame_budget = 0;   // dropped: more runs than the frame budget
  std::uint64_t work_budget = 0;    // dropped: more coding work than the work budget
  std::uint64_t host_share = 0;     // dropped: more coding work than the host's share
  std::uint64_t undecodable = 0;    // the payload does not decode
  std::uint64_t ignored = 0;        // a repeat, or coded against a frame not held
  std::uint64_t unplaced = 0;       // sender not in a game, or without a skater
  // Receivers given the baseline-free coding because the run had reached
  // its distinct codings.
  std::uint64_t capped_receivers = 0;
  // Receivers left out of a run because its sender's work budget ran dry
  // in the middle of its codings.
  std::uint64_t unfunded_receivers = 0;
};

}  // namespace tarvo2::server
