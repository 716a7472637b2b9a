// The budgets that rate-limit what one connection may ask for: token
// buckets of requests and the budget of frame coding work; and the work
// shares that bound the frame coding work of one host.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "address.hpp"
#include "limits.hpp"

namespace tarvo2::server {

// A rate limit: tokens = min(tokens + seconds since the last use * rate,
// cap), the last use becomes now, and a request passes by taking one token
// when at least one is there. Seconds and tokens are 32-bit floats, seconds
// being whole seconds plus nanoseconds / 10^9.
struct TokenBucket {
  Instant refilled_at{};
  float tokens = 0.0f;

  static TokenBucket full(float cap, Instant now) { return TokenBucket{now, cap}; }
  bool take(float rate, float cap, Instant now);
};

// Rates (per second) and caps of the four connection budgets.
struct BudgetRule {
  float rate;
  float cap;
};
namespace budgets {
inline constexpr BudgetRule reliable{240.0f, 600.0f};
inline constexpr BudgetRule join{1.0f, 4.0f};
inline constexpr BudgetRule list{1.0f, 5.0f};
inline constexpr BudgetRule frame{90.0f, 60.0f};
}  // namespace budgets

// A connection's budget of frame coding work, counted in coded values (one
// value: a field, a word, a joint's number) plus `work::per_coded_byte` for
// every byte a coding reads or writes, since large residuals cost several
// decisions per value (measured: about 6.5 values' time per output byte for
// runs coded against far-off baselines). Refills continuously like a
// TokenBucket, up to its cap; it starts full. Work charged after the fact
// may take it below zero, and nothing passes until it is paid back.
struct WorkBudget {
  std::optional<Instant> refilled_at;  // absent: never used, so full
  double tokens = 0.0;

  // Refills up to now; true when at least `amount` is there.
  bool holds(double amount, double rate, double cap, Instant now);
  void charge(double amount) { tokens -= amount; }
  // Whether it would be full at `now`, as a fresh budget is: one that may be
  // forgotten.
  bool full_at(double rate, double cap, Instant now) const;
};

namespace work {
// Sizing, from the realistic skater (16 state words, a 4-word list, and a
// sample of 20 joints, 10 values and an 8-value camera every fourth frame):
// a frame is 20 + 16 + 4 = 40 values, a sample 20 * 12 + 4 + 10 + 8 = 262,
// so an 8-frame run (the longest) is 8 * 40 + 2 * 262 = 844 values and
// codes to about 100-150 bytes against baselines, 460 without. Its heaviest
// honest charge, in a full game whose seven receivers select four codings
// or more (three with baselines and the baseline-free one):
//   decode          844 + 8 * 150             =  2 044
//   3 codings   3 * (844 + 8 * 150)           =  6 132
//   baseline-free    844 + 8 * 460            =  4 524
//   total                                     ~ 12 700 per run (10 300
//                                               measured, relay_bench)
// and at the frame budget's full 90 runs/s 0.93-1.14 M values/s. That is
// 720 frames/s; a client at 60 ticks/s sends 60, a twelfth of it. The rate
// below is 1.3 times that extreme, and the cap holds a burst of 60 such runs
// (0.76 M) with a worst-case decode to spare, so an honest player never
// meets the budget. A run at every limit (8 frames of 9 304 values) costs
// 74 k to decode and as much per coding: a connection gets at most 20 of them
// a second. A charged value costs the same time in realistic and in
// worst-case runs (relay_bench: ns_per_value), so the budget's rate bounds
// the time one connection can take.
inline constexpr double rate = 1'500'000.0;
inline constexpr double cap = 1'500'000.0;
inline constexpr double per_coded_byte = 8.0;
// Distinct codings with baselines that one run gets; further receivers
// share the coding that names no baselines.
inline constexpr std::size_t max_codings = 3;

// What one host may cost, beyond each of its connections' budgets: the
// connections of one limit key (IpAddress::limit_key) draw together from
// their host's share. A share refills at the host's fair part of the
// server's frame work, `server_rate` divided among the hosts that sent runs
// lately, never below `floor_rate` and never above `host_rate`. So one host
// alone is held to `host_rate`, and under pressure from many hosts every
// host keeps an equal part: the light ones (honest players) use less than
// it and lose nothing, while the heaviest senders lose the runs past it.
//
// Sizing. A charged value costs about the same time in realistic and in
// worst-case runs: 13-16 ns in relay_bench, about 28 ns in the running
// server (the heavy attack: 0.2 core for 7 M a second), so 1 M a second is
// about 3 % of a core.
// - host_rate: eight realistic skaters of one household in one game, each
//   at the frame budget's full 90 runs a second (a twelfth of that is what
//   real clients at 60 ticks a second send), are charged 1.9 k per run when
//   their receivers acknowledge alike, and under 4.9 k on average when half
//   of them trail a run behind (the household test): under 3.5 M a second,
//   about 0.1 core. One host can cost no more.
// - floor_rate: such a household at 30 runs a second needs under 1.2 M; a
//   host is always granted 1.4 M, however many hosts send.
// - server_rate: 14 M a second (0.4 core) shared among hosts: eight hosts
//   at their heaviest beside two honest households get 1.4 M each.
// - host_cap bounds what one host takes at one instant: 0.75 M charged,
//   about 20 ms of the loop. One player's burst of 60 realistic runs after a
//   stall of its link (0.1-0.3 M) fits, and so do two or three at once.
inline constexpr double host_rate = 3'500'000.0;
inline constexpr double floor_rate = 1'400'000.0;
inline constexpr double server_rate = 14'000'000.0;
inline constexpr double host_cap = 750'000.0;
}  // namespace work

// The work shares of the hosts that sent runs lately. A host whose share
// is full again is forgotten (a fresh share is the same), so the table
// holds the hosts that sent runs within about the last
// `host_cap / floor_rate` seconds, at most one per connection.
class WorkShares {
 public:
  // The share of `host`, found or made.
  WorkBudget& share(const IpAddress& host) { return shares_[host]; }
  // Whether the share holds `amount`, refilled to `now` at the host's
  // fair rate.
  bool holds(WorkBudget& share, double amount, Instant now) const;
  // Each host's rate with the table as it is.
  double fair_rate() const;
  // Forgets the shares that are full again; cheap until the next sweep.
  void update(Instant now);

  std::size_t hosts() const { return shares_.size(); }

 private:
  static constexpr Duration sweep_interval = std::chrono::milliseconds(250);
  std::unordered_map<IpAddress, WorkBudget> shares_;
  Instant next_sweep_ = Instant::min();
};

}  // namespace tarvo2::server
