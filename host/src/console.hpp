// The log writer: a bounded channel of lines drained by the "console"
// thread, which writes each line to standard output at once.
#pragma once

#include <cstddef>
#include <string>

#include "channel.hpp"

namespace tarvo2::server {

// Copies share the channel; a line that does not fit is dropped, so logging
// never blocks the loop.
class Console {
 public:
  static constexpr std::size_t capacity = 1024;

  // Starts the "console" thread; without it, lines are written at once.
  static Console start();
  void line(std::string text) const;

 private:
  channel::Sender<std::string> sender_;
};

}  // namespace tarvo2::server
