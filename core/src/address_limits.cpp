// Per-host budgets of Connects and connection log lines, by limit key, and
// the summary line that names what a host had held back.
#include <algorithm>
#include <string>

#include "address_limits.hpp"
#include "host_table.hpp"

namespace tarvo2::core {

// Keeps per-key token buckets for Connects and connection log lines, and counts what each key had
// held back until one summary line names it. An entry is made on first use through host_entry,
// which is given one callback that fills a new entry's buckets and one that summarises a victim
// before it goes. admit_connect and admit_line take a token or count a hold, while connects_spent
// only looks. update, at most once per sweep_interval, writes due summaries and erases idle keys.
AddressLimits::Entry& AddressLimits::entry(const protocol::IpAddress& key, Instant now, const LogSink& log) {
  // A full table means that many hosts were busy within `forget_after`.
  return host_entry(
      table_, max_keys, key, now,
      [now](Entry& e) {
        e.connects = TokenBucket::full(connects.cap, now);
        e.lines = TokenBucket::full(lines.cap, now);
      },
      [now, &log](const protocol::IpAddress& victim, Entry& e) {
        if (e.held_since) summarise(victim, e, now, log);
      });
}

void AddressLimits::hold(Entry& e, Instant now) {
  if (!e.held_since) e.held_since = now;
}

void AddressLimits::count_dropped(Entry& e, Instant now) {
  ++e.dropped;
  ++connects_dropped_;
  hold(e, now);
}

bool AddressLimits::connects_spent(const protocol::IpAddress& key, Instant now) {
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  Entry& e = it->second;
  // A copy is taken from, so looking never spends a token of a budget that still has one.
  TokenBucket refilled = e.connects;
  if (refilled.take(connects.rate, connects.cap, now)) return false;
  e.last_seen = now;
  count_dropped(e, now);
  return true;
}

bool AddressLimits::admit_connect(const protocol::IpAddress& key, Instant now, const LogSink& log) {
  Entry& e = entry(key, now, log);
  if (e.connects.take(connects.rate, connects.cap, now)) return true;
  count_dropped(e, now);
  return false;
}

bool AddressLimits::admit_line(const protocol::IpAddress& key, Instant now, const LogSink& log, LogBudget& server) {
  Entry& e = entry(key, now, log);
  // Because of the short-circuit, the server budget is only asked once the host's own token is
  // taken. The flag is true while the host's bucket is near full, so a nearly idle host is marked
  // quiet.
  if (e.lines.take(lines.rate, lines.cap, now) &&
      server.take_server(e.lines.tokens + 1.0f >= lines.cap - LogBudget::quiet_margin, now))
    return true;
  ++e.suppressed;
  ++lines_suppressed_;
  hold(e, now);
  return false;
}

void AddressLimits::summarise(const protocol::IpAddress& key, Entry& e, Instant now, const LogSink& log) {
  // Clamped to 1, so a summary written in the same second as the first hold reads 1 s, not 0 s.
  const std::int64_t seconds = std::max<std::int64_t>(1, whole_seconds(*e.held_since, now));
  log("connections from " + host_key_text(key) + ": " + std::to_string(e.dropped) +
      " connects over the limit dropped and " + std::to_string(e.suppressed) + " connection lines not logged in " +
      std::to_string(seconds) + " s");
  e.held_since.reset();
  e.dropped = 0;
  e.suppressed = 0;
}

void AddressLimits::update(Instant now, const LogSink& log) {
  // An empty table returns without moving next_sweep_, so the first update after keys appear
  // sweeps at once.
  if (now < next_sweep_ || table_.empty()) return;
  next_sweep_ = now + sweep_interval;
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = it->second;
    // Summarising first clears held_since, so an idle key can be erased in the same pass.
    if (e.held_since && now - *e.held_since >= summary_period) summarise(it->first, e, now, log);
    if (!e.held_since && now - e.last_seen >= forget_after) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tarvo2::core
