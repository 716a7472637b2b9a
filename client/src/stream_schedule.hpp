// When a bot in a game sends: its frame runs at a rate until a time, a
// KeepAlive whenever it has sent nothing else for a while, and its frame
// acknowledgements no more often than every 50 ms while it streams.
#pragma once

#include <algorithm>

#include "client_clock.hpp"
#include "frame_stream.hpp"

namespace tarvo2::client {

// The in-game timers of a bot. The run schedule never bursts to catch up:
// a bot held up more than 250 ms behind it starts it again.
class StreamSchedule {
 public:
  explicit StreamSchedule(Duration keep_alive) : keep_alive_(keep_alive) {}

  // `rate` runs a second (0 stops), the first at `from`, none at or after
  // `until`.
  void start(double rate, Instant from, Instant until) {
    rate_ = rate > 0 ? rate : 0;
    next_run_ = from;
    run_until_ = until;
  }
  void stop() { rate_ = 0; }
  bool streaming() const { return rate_ > 0; }
  bool done() const { return rate_ <= 0 || next_run_ >= run_until_; }
  bool run_due(Instant now) const { return rate_ > 0 && now >= next_run_ && next_run_ < run_until_; }
  // The due run went (or could not): the next one is a period later.
  void advance(Instant now) {
    const Duration period = run_period(rate_);
    next_run_ += period;
    // Far behind (the thread was held up): start the schedule again rather
    // than burst, as the server takes at most 60 runs ahead of its rate.
    if (next_run_ + 250ms < now) next_run_ = now + period;
  }

  // A run or KeepAlive went at `at`.
  void sent_in_game(Instant at) { last_in_game_send_ = at; }
  bool keep_alive_due(Instant now) const { return now - last_in_game_send_ >= keep_alive_; }
  bool acks_due(Instant now) const { return rate_ <= 0 || now - last_acks_ >= 50ms; }
  void acks_sent(Instant now) { last_acks_ = now; }

  // The earlier of `due` and the next run or KeepAlive.
  Instant next_due(Instant due) const {
    if (rate_ > 0 && next_run_ < run_until_) due = std::min(due, next_run_);
    return std::min(due, last_in_game_send_ + keep_alive_);
  }

 private:
  Duration keep_alive_;
  double rate_ = 0;
  Instant next_run_{};
  Instant run_until_ = Instant::max();
  Instant last_in_game_send_{};
  Instant last_acks_{};
};

}  // namespace tarvo2::client
