// Per-host budgets of Connects and connection log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "address.hpp"
#include "budgets.hpp"
#include "limits.hpp"
#include "log_budget.hpp"

namespace tarvo2::core {

// What one host may cost the core before the key exchange, counted by limit
// key (protocol::IpAddress::limit_key: an IPv4 address, or an IPv6 /64): how many
// Connects go on to the key exchange, and how many connection log lines are
// written. What is held back is counted and summed up in one log line per
// key and period.
//
// Both budgets are sized so that no honest household meets them: eight
// players behind one address who all reconnect twice within five seconds
// need 24 Connects and 40 lines. A key whose budgets have refilled is
// forgotten, as a fresh entry would be the same; the table never holds more
// than `max_keys`.
class AddressLimits {
 public:
  static constexpr BudgetRule connects{2.0f, 16.0f};
  static constexpr BudgetRule lines{2.0f, 40.0f};
  // The span one summary line covers, from the first thing held back.
  static constexpr Duration summary_period = std::chrono::seconds(10);
  static constexpr std::size_t max_keys = 4096;
  // An entry untouched this long has both budgets full again.
  static constexpr Duration forget_after = std::chrono::seconds(20);
  static_assert(connects.cap / connects.rate <= 20.0f && lines.cap / lines.rate <= 20.0f);
  // How often the table is looked through for due summaries and idle keys.
  static constexpr Duration sweep_interval = std::chrono::seconds(1);

  // Whether the key's Connect budget is spent; such a Connect is to be
  // dropped, and is counted. Only looks: a key the table does not hold has
  // its whole budget, and none is added.
  bool connects_spent(const protocol::IpAddress& key, Instant now);
  // Takes one Connect from the key's budget; false, counted, when it is
  // spent. `log` takes the summary of a key evicted from a full table.
  bool admit_connect(const protocol::IpAddress& key, Instant now, const LogSink& log);
  // Whether one more connection log line about the key may be written:
  // within its own budget and the server's (`server`, shared with the game
  // lines, so that however many hosts there are they write at most the
  // server's rate); false, counted, when either is spent.
  bool admit_line(const protocol::IpAddress& key, Instant now, const LogSink& log, LogBudget& server);
  // Writes the summaries that are due and forgets idle keys; cheap until
  // the next sweep is due.
  void update(Instant now, const LogSink& log);

  // Totals since start.
  std::uint64_t connects_dropped() const { return connects_dropped_; }
  std::uint64_t lines_suppressed() const { return lines_suppressed_; }
  // Keys held now.
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    TokenBucket connects;
    TokenBucket lines;
    Instant last_seen{};
    // Since when something has been held back that no summary has named.
    std::optional<Instant> held_since;
    std::uint32_t dropped = 0;
    std::uint32_t suppressed = 0;
  };

  Entry& entry(const protocol::IpAddress& key, Instant now, const LogSink& log);
  void hold(Entry& e, Instant now);
  void count_dropped(Entry& e, Instant now);
  static void summarise(const protocol::IpAddress& key, Entry& e, Instant now, const LogSink& log);

  std::unordered_map<protocol::IpAddress, Entry> table_;
  Instant next_sweep_ = Instant::min();
  std::uint64_t connects_dropped_ = 0;
  std::uint64_t lines_suppressed_ = 0;
};

}  // namespace tarvo2::core
