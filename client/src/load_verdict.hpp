// What a load run owes and what it got, and the verdict on it: the figures
// `tarvo2-bot load` (and its bare-relay form) tallies over all its threads,
// judged against the run's limits. Pure functions, so the verdict is tested
// case by case without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo2::client {

// Runs a bot streaming every `period` from `from` has due before `until`:
// the instants from + k * period (k = 0, 1, ...) that fall before `until`.
template <class Instant, class Duration>
std::uint64_t runs_due(Instant from, Instant until, Duration period) {
  if (until <= from || period <= Duration::zero()) return 0;
  const auto span = (until - from).count();
  const auto step = period.count();
  return static_cast<std::uint64_t>((span + step - 1) / step);
}

struct LoadTally {
  int bots = 0;                // asked for
  int bots_ready = 0;          // in their games when the runs began
  int bots_dropped = 0;        // of those, out of their game or connection by the end
  std::uint64_t runs_due = 0;  // by the schedule, of the bots that were ready
  std::uint64_t runs_sent = 0;
  // The same of the bots that were not dropped: whether the tool kept its
  // schedule (a dropped bot sends nothing more, which its lost runs show).
  std::uint64_t kept_runs_due = 0;
  std::uint64_t kept_runs_sent = 0;
  // Every run due, and every run sent, to each other member of its game.
  std::uint64_t relays_due = 0;
  std::uint64_t relays_expected = 0;
  std::uint64_t relays_decoded = 0;    // received (and decoded, where runs are coded)
  std::uint64_t relays_failed = 0;     // did not decode
  std::uint64_t relays_wrong = 0;      // decoded to other frames than were sent
  std::uint64_t relays_unmatched = 0;  // decoded, but matched no run sent
  // The busiest worker thread's share of the streaming time spent outside
  // its wait for datagrams.
  double busiest = 0;
};

struct LoadLimits {
  // The share of the runs due (as relays) that may be lost, and of the runs
  // due that may go unsent, before the run fails.
  double max_loss = 0.001;
  // Above this share of busy time, the tool's own thread is the limit.
  double bottleneck = 0.7;
};

struct LoadVerdict {
  bool ok = true;
  std::vector<std::string> reasons;  // why it failed, in the order judged
  bool tool_bottleneck = false;
};

// The runs due that were never sent, and the relays due that were sent but
// never arrived; their sum is every relay due that was not delivered.
std::uint64_t relays_never_sent(const LoadTally& t);
std::uint64_t relays_not_delivered(const LoadTally& t);
std::uint64_t relays_lost(const LoadTally& t);

LoadVerdict judge(const LoadTally& tally, const LoadLimits& limits);

// The last line of a run: "load: ok", or "load: failed: " and the reasons
// joined with "; ".
std::string verdict_line(const LoadVerdict& verdict);

// "12.345 %" (three decimals) of part / whole; "0.000 %" when whole is 0.
std::string percent(std::uint64_t part, std::uint64_t whole);

}  // namespace tarvo2::client
