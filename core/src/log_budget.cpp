// The budget of game log lines per host and for the server, and the
// summary lines that name what was held back.
#include "log_budget.hpp"

#include <algorithm>
#include <string>

#include "host_table.hpp"

namespace tarvo2::core {

namespace {

std::string span_text(Instant since, Instant now) {
  // Never under "1 s": a hold of 300 ms reads "1 s".
  return std::to_string(std::max<std::int64_t>(1, whole_seconds(since, now))) + " s";
}

}  // namespace

LogBudget::Entry& LogBudget::entry(const protocol::IpAddress& key, Instant now, const LogSink& log) {
  // A new host starts with the full per-host cap of 30 lines; a host evicted to make room first
  // has its held-back count written as a summary.
  return host_entry(
      table_, max_keys, key, now, [now](Entry& e) { e.lines = TokenBucket::full(per_host.cap, now); },
      [now, &log](const protocol::IpAddress& victim, Entry& e) {
        if (e.held_since) summarise(victim, e, now, log);
      });
}

bool LogBudget::take_server(bool quiet, Instant now) {
  // The bucket is filled at the first real time, not at the default Instant it was built with.
  if (!server_used_) {
    server_ = TokenBucket::full(server.cap, now);
    server_used_ = true;
  }
  // Work is done on a copy: a failed take is stored, but a refusal by the reserve rule leaves the
  // bucket as it was, so nothing is spent.
  TokenBucket after = server_;
  if (!after.take(server.rate, server.cap, now)) {
    server_ = after;
    return false;
  }
  // Only quiet hosts draw on the reserve.
  if (!quiet && after.tokens < reserve) return false;
  server_ = after;
  return true;
}

void LogBudget::hold(Entry& e, Instant now) {
  ++e.held;
  ++lines_held_;
  if (!e.held_since) e.held_since = now;
  if (!earliest_held_ || *e.held_since < *earliest_held_) earliest_held_ = e.held_since;
}

bool LogBudget::admit(const std::optional<protocol::IpAddress>& key, Instant now, const LogSink& log) {
  if (!key) {
    if (take_server(true, now)) return true;
    ++unknown_held_;
    ++lines_held_;
    if (!unknown_since_) unknown_since_ = now;
    if (!earliest_held_ || *unknown_since_ < *earliest_held_) earliest_held_ = unknown_since_;
    return false;
  }
  Entry& e = entry(*key, now, log);
  // A host counts as quiet when it had at least 25 of its 30 tokens before this line; its own
  // token is spent even when the server then refuses.
  if (e.lines.take(per_host.rate, per_host.cap, now) &&
      take_server(e.lines.tokens + 1.0f >= per_host.cap - quiet_margin, now))
    return true;
  hold(e, now);
  return false;
}

void LogBudget::summarise(const protocol::IpAddress& key, Entry& e, Instant now, const LogSink& log) {
  log("players from " + host_key_text(key) + ": " + std::to_string(e.held) + " game lines not logged in " +
      span_text(*e.held_since, now));
  e.held_since.reset();
  e.held = 0;
}

void LogBudget::update(Instant now, const LogSink& log) {
  // Nothing to do before the next sweep, or when no host and no unknown line is tracked.
  if (now < next_sweep_ || (table_.empty() && !unknown_since_)) return;
  next_sweep_ = now + sweep_interval;
  std::size_t written = 0, folded_hosts = 0;
  std::uint64_t folded = 0;
  std::optional<Instant> folded_since;
  // The earliest held time is rebuilt from what the sweep leaves held.
  earliest_held_.reset();
  auto fold = [&](Instant since, std::uint64_t held) {
    folded += held;
    if (!folded_since || since < *folded_since) folded_since = since;
  };
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = it->second;
    // Entries held for at least summary_period are due; the first four get their own line, and the
    // rest are added to one shared line.
    if (e.held_since && now - *e.held_since >= summary_period) {
      if (written < summaries_per_sweep) {
        summarise(it->first, e, now, log);
        ++written;
      } else {
        fold(*e.held_since, e.held);
        ++folded_hosts;
        e.held_since.reset();
        e.held = 0;
      }
    }
    // Entries still holding lines are kept; others untouched for forget_after are erased, so their
    // budget is full again when they return.
    if (e.held_since) {
      if (!earliest_held_ || *e.held_since < *earliest_held_) earliest_held_ = e.held_since;
      ++it;
    } else if (now - e.last_seen >= forget_after) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  if (unknown_since_) {
    if (now - *unknown_since_ >= summary_period) {
      fold(*unknown_since_, unknown_held_);
      unknown_since_.reset();
      unknown_held_ = 0;
    } else if (!earliest_held_ || *unknown_since_ < *earliest_held_) {
      earliest_held_ = unknown_since_;
    }
  }
  // The host count covers only folded hosts, while the line count also includes folded lines about
  // no known host.
  if (folded > 0)
    log("players from " + std::to_string(folded_hosts) + " more hosts: " + std::to_string(folded) +
        " game lines not logged in " + span_text(*folded_since, now));
}

Instant LogBudget::next_due() const {
  if (!earliest_held_) return Instant::max();
  // Never earlier than the next sweep, as update does nothing before it.
  return std::max(*earliest_held_ + summary_period, next_sweep_);
}

}  // namespace tarvo2::core
