// The budget of game log lines: joins, leaves, games created and chat, per
// host and for the whole server, and the summary lines that name what was
// held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "address.hpp"
#include "budgets.hpp"
#include "limits.hpp"

namespace tarvo2::core {

// Game lines are written as they happen until their host, by limit key
// (protocol::IpAddress::limit_key: an IPv4 address or an IPv6 /64), spends its own
// budget, or all hosts together spend the server's. The part of the
// server's budget below `reserve` is kept for quiet hosts, whose own budget
// is nearly full (they wrote no more than `quiet_margin` lines beyond its
// rate lately). So however many hosts flood, they write at most the
// server's rate between them, and a quiet player's lines still appear.
//
// What is held back is counted per host and summed up in one line per host
// and `summary_period`; at most `summaries_per_sweep` such lines are written
// a second, and the rest of the hosts then due share one line.
//
// Sizing: eight players behind one address who all join a game and chat a
// little write about 30 lines at once and far less than one a second after;
// a household that floods joins and leaves, or chats at the game's own limit
// from eight connections, writes 4-16 lines a second.
class LogBudget {
 public:
  static constexpr BudgetRule per_host{1.0f, 30.0f};
  static constexpr BudgetRule server{20.0f, 40.0f};
  static constexpr float reserve = 20.0f;
  static constexpr float quiet_margin = 5.0f;
  static constexpr Duration summary_period = std::chrono::seconds(10);
  static constexpr std::size_t summaries_per_sweep = 4;
  static constexpr Duration sweep_interval = std::chrono::seconds(1);
  static constexpr std::size_t max_keys = 4096;
  // An entry untouched this long has its budget full again.
  static constexpr Duration forget_after = std::chrono::seconds(30);
  static_assert(per_host.cap / per_host.rate <= 30.0f);

  // Whether one more game line about the host may be written; false,
  // counted, when it is held back. A line about no known host (its
  // connection is gone) takes from the server's budget alone.
  bool admit(const std::optional<protocol::IpAddress>& key, Instant now, const LogSink& log);
  // Writes the summaries that are due and forgets idle hosts; cheap until
  // the next sweep is due.
  void update(Instant now, const LogSink& log);
  // When update next has a summary to write; Instant::max() for none.
  Instant next_due() const;

  // Takes one line from the server's budget, which connection lines share
  // with game lines; only a quiet host may draw on the reserve.
  bool take_server(bool quiet, Instant now);

  // Lines held back since start.
  std::uint64_t lines_held() const { return lines_held_; }
  // Hosts held now.
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    TokenBucket lines;
    Instant last_seen{};
    // Since when something has been held back that no summary has named.
    std::optional<Instant> held_since;
    std::uint64_t held = 0;
  };

  Entry& entry(const protocol::IpAddress& key, Instant now, const LogSink& log);
  void hold(Entry& e, Instant now);
  static void summarise(const protocol::IpAddress& key, Entry& e, Instant now, const LogSink& log);

  std::unordered_map<protocol::IpAddress, Entry> table_;
  TokenBucket server_ = TokenBucket::full(server.cap, Instant{});
  bool server_used_ = false;
  // Lines about no known host held back, and since when.
  std::optional<Instant> unknown_since_;
  std::uint64_t unknown_held_ = 0;
  Instant next_sweep_ = Instant::min();
  std::optional<Instant> earliest_held_;
  std::uint64_t lines_held_ = 0;
};

}  // namespace tarvo2::core
