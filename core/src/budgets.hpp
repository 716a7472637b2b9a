// The budgets that rate-limit what one connection may ask for: token
// buckets of requests and the budget of frame coding work; and the work
// shares that bound the frame coding work of one host.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "address.hpp"
#include "limits.hpp"

namespace tarvo2::core {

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
// connections of one limit key (protocol::IpAddress::limit_key) draw together from
// their host's share, and all hosts together from `server_rate`, a hard
// total. The total is divided max-min fair (fair_parts): the hosts that ask
// least keep everything they ask, and the heavy ones share what is left
// equally. So an honest household never loses a run to a crowd of heavy
// senders, and the crowd together costs no more than the total, however
// many hosts it has.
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
// - server_rate: 14 M a second (0.4 core), the most all hosts together are
//   given.
// - light_part: the hosts that ask least keep all they ask, smallest first,
//   while they fit under the fair level of what is left, or within half of
//   the total. A plain max-min division would give each of 200 hosts 70 k
//   a second, while a household at 30 runs a second asks about 0.5 M: the
//   half keeps a dozen such households whole under any crowd, and still
//   leaves the heavy hosts half of the total to share.
// - light_growth: a host kept whole may grow to twice what it asked before
//   the next sweep weighs it again.
// - host_cap bounds what one host takes at one instant: 0.75 M charged,
//   about 20 ms of the loop. One player's burst of 60 realistic runs after a
//   stall of its link (0.1-0.3 M) fits, and so do two or three at once.
// - pool_cap: what all heavy hosts together take at one instant (they draw
//   from one pool refilled at `server_rate`, charged by every host): two
//   or three worst-case runs, under 10 ms of the loop.
// - newcomer_allowance: hosts not yet weighed by a sweep (at most 100 ms
//   old) that have asked more than this draw from one newcomers' pool
//   besides their share, refilled at `light_part` of the total and holding
//   `host_cap`. An honest newcomer's first runs (a few thousand each) never
//   wait for the pool; a crowd of new hosts gets one decode each at most
//   (a worst-case one is 75 k, past the allowance at once) before the pool
//   holds them all together to what one host may take.
inline constexpr double host_rate = 3'500'000.0;
inline constexpr double server_rate = 14'000'000.0;
inline constexpr double light_part = 0.5;
inline constexpr double light_growth = 2.0;
inline constexpr double host_cap = 750'000.0;
inline constexpr double pool_cap = 250'000.0;
inline constexpr double newcomer_allowance = 60'000.0;
}  // namespace work

// The division of `total` values a second among hosts asking `demands`
// (ascending): the first `light` hosts keep everything they ask (each asks
// no more than the fair level of what is left after the hosts before it, or
// they all fit within `light_part` of the total); the others are heavy and
// each get `level`, an equal part of what is left. With no heavy host the
// level is `work::host_rate`.
struct FairParts {
  std::size_t light = 0;
  double level = work::host_rate;
};
FairParts fair_parts(std::span<const double> demands, double total);

// The work shares of the hosts that sent runs lately. A host asking nothing
// whose share is full again is forgotten at the next sweep, so the table
// holds the hosts that sent runs within about the last
// `host_cap / level` seconds, at most one per connection.
class WorkShares {
 public:
  struct Share {
    WorkBudget budget;
    double rate = work::host_rate;  // values a second, set by each sweep
    bool heavy = false;             // past its fair part: draws from the pool too
    bool weighed = false;           // by a sweep; until then it may draw from the newcomers' pool
    double asked = 0.0;             // values asked since the last sweep, taken or not
    double demand = 0.0;            // values a second asked lately
  };

  // The share of `host`, found or made (full, at the level of the heavy
  // hosts until weighed).
  Share& share(const protocol::IpAddress& host);
  // Whether the share holds `amount` at `now`, and so do the pools it draws
  // from. A refusal counts as asked.
  bool holds(Share& share, double amount, Instant now);
  // Work done: paid from the share and the pools, counted as asked.
  void charge(Share& share, double amount);
  // Every `sweep_interval`: weighs each host's demand, divides the total
  // anew, and forgets the shares of hosts that ask nothing and are full.
  void update(Instant now);

  std::size_t hosts() const { return shares_.size(); }
  double level() const { return parts_.level; }

 private:
  static constexpr Duration sweep_interval = std::chrono::milliseconds(100);
  void divide();

  std::unordered_map<protocol::IpAddress, Share> shares_;
  WorkBudget pool_;       // every host's work; heavy hosts need it to hold
  WorkBudget newcomers_;  // the work of hosts not yet weighed
  FairParts parts_;
  Instant last_sweep_ = Instant::min();
  std::vector<double> demands_;  // scratch of the sweeps
};

}  // namespace tarvo2::core
