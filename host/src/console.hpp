// The log writer: a bounded channel of lines drained by the "console"
// thread, which writes each line to standard output at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel.hpp"

namespace tarvo2::host {

// Copies share the channel; a line that does not fit is dropped, so logging
// never blocks the loop. Dropped lines are counted, and the console thread
// says how many in the line "console: {n} log lines dropped" once the
// channel has room again: when it has written every waiting line, or after
// a second of writing while lines are still being dropped.
class Console {
 public:
  static constexpr std::size_t capacity = 1024;

  // Starts the "console" thread; without it, lines are written at once.
  static Console start();
  void line(std::string text) const;
  // Waits until every line queued so far (by any copy) is written, at most
  // `bound`: a stop's last lines reach the log before the process exits.
  // True when they all were.
  bool flush(std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
  // Lines dropped since start, by every copy.
  std::uint64_t dropped() const;

 private:
  // Lines queued and lines written, shared with the console thread.
  struct Progress {
    std::mutex mutex;
    std::condition_variable written_one;
    std::uint64_t queued = 0, written = 0;
    // Dropped since start, and since the console thread last said so.
    std::atomic<std::uint64_t> dropped{0}, unreported{0};
  };
  channel::Sender<std::string> sender_;
  std::shared_ptr<Progress> progress_;
};

}  // namespace tarvo2::host
