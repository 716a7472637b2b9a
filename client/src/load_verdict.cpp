/*
 * Turns a load run's tallies into a pass or fail with readable reasons. judge checks each
 * condition in a fixed order and appends a reason for each one that fails. Shares are compared as
 * part against limit times whole, in doubles. The bottleneck note is added only when something
 * already failed. verdict_line joins the reasons into the run's last line.
 */
#include "load_verdict.hpp"

#include <cstdio>

namespace tarvo2::client {

namespace {

std::string limit_text(double share) {
  char buf[32];
  // %g drops trailing zeros, so a limit of 0.001 prints as "0.1 %" and 0 prints as "0 %".
  std::snprintf(buf, sizeof buf, "%g %%", share * 100);
  return buf;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// part / whole above the limit, without rounding on the way.
bool beyond(std::uint64_t part, std::uint64_t whole, double limit) {
  // Comparing with limit times whole avoids a division, and a share exactly at the limit passes.
  // With 0.001 of 11200, 11 lost gives 11 > 11.2, false; 12 lost gives true. A whole of 0 never
  // fails.
  return whole > 0 && static_cast<double>(part) > limit * static_cast<double>(whole);
}

}  // namespace

std::string percent(std::uint64_t part, std::uint64_t whole) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f %%",
                whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return buf;
}

std::uint64_t relays_never_sent(const LoadTally& t) {
  // Both differences saturate at 0 rather than wrapping when the later figure exceeds the earlier.
  return t.relays_due > t.relays_expected ? t.relays_due - t.relays_expected : 0;
}

std::uint64_t relays_not_delivered(const LoadTally& t) {
  return t.relays_expected > t.relays_decoded ? t.relays_expected - t.relays_decoded : 0;
}

std::uint64_t relays_lost(const LoadTally& t) { return relays_never_sent(t) + relays_not_delivered(t); }

LoadVerdict judge(const LoadTally& t, const LoadLimits& limits) {
  LoadVerdict v;
  auto fail = [&v](std::string reason) {
    v.ok = false;
    v.reasons.push_back(std::move(reason));
  };
  if (t.bots_ready < t.bots)
    fail("only " + std::to_string(t.bots_ready) + " of " + std::to_string(t.bots) + " bots got into their games");
  if (t.bots_dropped > 0)
    fail(plural(static_cast<std::uint64_t>(t.bots_dropped), "bot", "bots") + " dropped from their games");
  // Only the bots that were not dropped count here, so a dropped bot's silence does not show as a
  // missed schedule. It still shows among the lost relays.
  const std::uint64_t unsent = t.kept_runs_due > t.kept_runs_sent ? t.kept_runs_due - t.kept_runs_sent : 0;
  if (beyond(unsent, t.kept_runs_due, limits.max_loss))
    fail(std::string("missed the schedule: ") + (t.bots_dropped > 0 ? "the bots not dropped sent " : "sent ") +
         std::to_string(t.kept_runs_sent) + " of " + std::to_string(t.kept_runs_due) + " runs due (" +
         percent(unsent, t.kept_runs_due) + " unsent, limit " + limit_text(limits.max_loss) + ")");
  // Lost relays are those never sent plus those sent but not delivered, as a share of every relay
  // due.
  if (beyond(relays_lost(t), t.relays_due, limits.max_loss))
    fail("lost " + percent(relays_lost(t), t.relays_due) + " of the relayed runs due (limit " +
         limit_text(limits.max_loss) + "): " + std::to_string(relays_never_sent(t)) + " never sent, " +
         std::to_string(relays_not_delivered(t)) + " sent but not delivered");
  if (t.relays_failed > 0) fail(plural(t.relays_failed, "relayed run", "relayed runs") + " did not decode");
  if (t.relays_wrong > 0)
    fail(plural(t.relays_wrong, "relayed run", "relayed runs") + " decoded to other frames than were sent");
  if (t.relays_unmatched > 0) fail(plural(t.relays_unmatched, "decoded run", "decoded runs") + " matched no run sent");
  v.tool_bottleneck = t.busiest > limits.bottleneck;
  // A busy thread is named only as a likely cause of a failure already found. A busy thread alone
  // never fails a run.
  if (!v.ok && v.tool_bottleneck) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "the tool was its own bottleneck (busiest thread %.0f %% busy)", t.busiest * 100);
    v.reasons.emplace_back(buf);
  }
  return v;
}

std::string verdict_line(const LoadVerdict& verdict) {
  if (verdict.ok) return "load: ok";
  std::string line = "load: failed";
  for (std::size_t i = 0; i < verdict.reasons.size(); ++i) line += (i == 0 ? ": " : "; ") + verdict.reasons[i];
  return line;
}

}  // namespace tarvo2::client
