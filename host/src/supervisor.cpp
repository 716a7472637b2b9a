/*
 * Sends systemd notifications through sd_notify: from_environment marks the Notifier active only
 * when NOTIFY_SOCKET is set and not empty, and reads the watchdog interval then.
 */
#include "supervisor.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarvo2::host::supervisor {

Notifier Notifier::from_environment() {
  Notifier n;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  n.active_ = socket != nullptr && socket[0] != '\0';
  if (!n.active_) return n;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
    n.interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec / 2));
  return n;
}

namespace {

// One line: a line feed would start another assignment.
void append_one_line(std::string& message, std::string_view text) {
  // Each line feed becomes a space, so the status stays one assignment.
  for (char c : text) message.push_back(c == '\n' ? ' ' : c);
}

}  // namespace

void Notifier::ready(std::string_view status) const {
  if (!active_) return;
  std::string message = "READY=1\nSTATUS=";
  append_one_line(message, status);
  sd_notify(0, message.c_str());
}

void Notifier::status(std::string_view text) const {
  if (!active_) return;
  std::string message = "STATUS=";
  append_one_line(message, text);
  sd_notify(0, message.c_str());
}

void Notifier::stopping() const {
  if (active_) sd_notify(0, "STOPPING=1");
}

void Notifier::ping() const { sd_notify(0, "WATCHDOG=1"); }

}  // namespace tarvo2::host::supervisor
