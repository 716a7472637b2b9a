// A clean stop on SIGTERM and SIGINT. The first signal only raises a flag
// (and wakes a file descriptor) that the loop polls, so the loop finishes its
// pass and closes down in order; a second signal ends the process at once,
// killed by that signal, or, as the first process of a PID namespace (which
// the kernel never kills by a signal's default action), exiting with status
// 128 + the signal's number.
//
// SIGINT is handled even when the process started with it ignored, as a
// shell does for a job started with "&": the operator's Ctrl-C or `kill
// -INT` must still stop the server cleanly.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace tarvo2::host::stop_signals {

// Installs the handlers, once per process, on the main thread before other
// threads start. The error names what failed.
std::expected<void, std::string> install();

// Whether a stop was asked for. One relaxed atomic load: cheap every pass.
bool requested();

// The signal that asked for the stop, or 0.
int signal_number();

// An eventfd that becomes readable when a stop is asked for, for a loop
// that waits in poll(); -1 before install().
int wake_fd();

// The last line of a clean stop: "tarvo2-server stopping: {n} players
// disconnected", n being the players (signed-in connections) told to close.
std::string stopping_line(std::size_t players);

}  // namespace tarvo2::host::stop_signals
