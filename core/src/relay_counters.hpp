// What the frame relay did with the runs it was given.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvo2::core {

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

// The relay's counters as the operators' metrics export them: one family
// each, in the order shown, with its help text. A family is one sample of
// `counter`, or, with `causes`, one sample per cause, labelled by it.
// The exporter walks these tables, so each counter is named here only: a
// new one is a field above and a row here.
using RelayCounter = std::uint64_t FrameRelayCounters::*;

struct RelayCounterCause {
  std::string_view cause;
  RelayCounter counter;
};

struct RelayCounterFamily {
  std::string_view name;
  std::string_view help;
  RelayCounter counter = nullptr;  // null when the family has causes
  std::span<const RelayCounterCause> causes = {};
};

// Why a received run was not relayed.
inline constexpr RelayCounterCause run_drop_causes[] = {
    {"frame_budget", &FrameRelayCounters::frame_budget},     {"coding_budget", &FrameRelayCounters::work_budget},
    {"undecodable", &FrameRelayCounters::undecodable},       {"not_playing", &FrameRelayCounters::unplaced},
    {"host_share", &FrameRelayCounters::host_share},         {"ignored", &FrameRelayCounters::ignored},
    {"reliable_flood", &FrameRelayCounters::reliable_flood},
};

// Why a receiver of a relayed run got no copy of it.
inline constexpr RelayCounterCause receiver_drop_causes[] = {
    {"coding_budget", &FrameRelayCounters::unfunded_receivers},
    {"uncodable", &FrameRelayCounters::uncodable_receivers},
    {"queue_full", &FrameRelayCounters::refused_receivers},
};

inline constexpr RelayCounterFamily relay_counter_families[] = {
    {"tarvo2_runs_received_total", "Frame runs received from players; each is relayed or dropped by one cause.",
     &FrameRelayCounters::received},
    {"tarvo2_runs_relayed_total", "Received frame runs decoded and relayed, one per run however many receivers it has.",
     &FrameRelayCounters::relayed},
    {"tarvo2_runs_dropped_total", "Received frame runs not relayed, by cause.", nullptr, run_drop_causes},
    {"tarvo2_relay_receivers_total",
     "Receivers of the relayed frame runs, one per run and receiver; each gets its copy or is left out by one cause.",
     &FrameRelayCounters::receivers},
    {"tarvo2_relays_delivered_total", "Copies of relayed frame runs sent, one per receiver.",
     &FrameRelayCounters::delivered},
    {"tarvo2_relays_dropped_total", "Receivers left out of a relayed frame run, by cause.", nullptr,
     receiver_drop_causes},
    {"tarvo2_relays_capped_total",
     "Receivers given a relayed run coded without baselines because the run had reached its codings.",
     &FrameRelayCounters::capped_receivers},
};

}  // namespace tarvo2::core
