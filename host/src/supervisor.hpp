// Readiness and liveness for systemd (Type=notify): READY=1 once the server
// listens, WATCHDOG=1 from the loop at half of WatchdogSec, STOPPING=1 on a
// clean stop. Acts only when the service manager set NOTIFY_SOCKET; without
// it every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "host_clock.hpp"

namespace tarvo2::host::supervisor {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, and WATCHDOG_USEC with WATCHDOG_PID through
  // sd_watchdog_enabled (the watchdog counts only when it names this
  // process). Call once, on the main thread, before other threads start.
  static Notifier from_environment();

  // Whether a service manager listens.
  bool active() const { return active_; }
  // Half of the watchdog time-out, when the watchdog is on.
  std::optional<Clock::duration> watchdog_interval() const { return interval_; }

  // READY=1, with a STATUS line for `systemctl status`.
  void ready(std::string_view status) const;
  // STATUS=, shown by `systemctl status` (the loop may send its traffic
  // line once a minute).
  void status(std::string_view text) const;
  // STOPPING=1.
  void stopping() const;
  // Called every loop pass: sends WATCHDOG=1 when the interval has passed
  // since the last one (or none was sent yet). One comparison otherwise, so
  // a loop that stops passing stops the pings and the manager restarts it.
  void tick(Clock::time_point now) {
    if (!interval_ || (last_ping_ && now - *last_ping_ < *interval_)) return;
    last_ping_ = now;
    ping();
  }
  // When tick next has a ping to send: absent without a watchdog.
  std::optional<Clock::time_point> next_ping() const {
    if (!interval_) return std::nullopt;
    return last_ping_ ? *last_ping_ + *interval_ : Clock::time_point::min();
  }

 private:
  void ping() const;

  bool active_ = false;
  std::optional<Clock::duration> interval_;
  std::optional<Clock::time_point> last_ping_;
};

}  // namespace tarvo2::host::supervisor
