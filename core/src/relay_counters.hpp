// What the frame relay did with the runs it was given.
#pragma once

#include <cstdint>

namespace tarvo2::server {

// What became of the frame runs players sent, by outcome. Read by the
// operators' metrics. Two sums hold at every instant:
//
//   received = relayed + frame_budget + work_budget + host_share
//              + undecodable + ignored + unplaced + reliable_flood
//
// for the runs, each counted once, when it is taken; and
//
//   receivers = delivered + unfunded_receivers + uncodable_receivers
//               + refused_receivers
//
// for the receivers of the relayed runs, each counted once per run.
struct FrameRelayCounters {
  std::uint64_t received = 0;        // every FrameRun message handled, whatever became of it
  std::uint64_t relayed = 0;         // decoded, acknowledged and coded for its receivers
  std::uint64_t frame_budget = 0;    // dropped: more runs than the frame budget
  std::uint64_t work_budget = 0;     // dropped: more coding work than the work budget
  std::uint64_t host_share = 0;      // dropped: more coding work than the host's share
  std::uint64_t undecodable = 0;     // the payload does not decode
  std::uint64_t ignored = 0;         // a repeat, or coded against a frame not held
  std::uint64_t unplaced = 0;        // sender not signed in, not in a game, or without a skater
  std::uint64_t reliable_flood = 0;  // came reliably past the reliable budget: its connection dropped

  // The receivers of the relayed runs: the other members of the sender's
  // game that may see it (the participant filter), one per run and member.
  std::uint64_t receivers = 0;
  // Receivers whose copy of the run was queued to their connection.
  std::uint64_t delivered = 0;
  // Receivers left out of a run because its sender's work budget or host's
  // share ran dry in the middle of its codings.
  std::uint64_t unfunded_receivers = 0;
  // Receivers left out of a run because it could not be coded against
  // their baselines (a limit of the frame format exceeded).
  std::uint64_t uncodable_receivers = 0;
  // Receivers whose connection refused their copy: too large to go
  // unreliably, and their reliable queue full.
  std::uint64_t refused_receivers = 0;
  // Receivers moved to the baseline-free coding because the run had
  // reached its distinct codings (counted above too, by what became of
  // their copy).
  std::uint64_t capped_receivers = 0;
};

}  // namespace tarvo2::server
