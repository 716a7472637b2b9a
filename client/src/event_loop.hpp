// One thread driving hundreds of bots: the only part of the bot library
// that waits, on the bots' sockets (epoll), and never longer than the next
// due timer of a bot or the bound the caller gives.
#pragma once

#include <functional>
#include <vector>

#include "bot.hpp"
#include "client_clock.hpp"

namespace tarvo2::client {

// Drives any number of bots from the calling thread: waits on their
// sockets (epoll) and services each as its socket or timers ask.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return epoll_ >= 0; }
  // The bot must outlive the loop or be removed first.
  bool add(Bot& bot);
  void remove(Bot& bot);

  // One round: waits at most `max_wait` for datagrams, reads them and
  // services every bot that received something or whose timers are due.
  void run_once(Duration max_wait = 1ms);
  // Rounds until `done` holds (true) or `timeout` passes (false).
  bool run_until(const std::function<bool()>& done, Duration timeout);
  // Rounds for the given time.
  void run_for(Duration duration);

  // Time spent in rounds outside the wait for datagrams: how busy the
  // thread is driving its bots.
  Duration busy() const { return busy_; }

 private:
  int epoll_ = -1;
  std::vector<Bot*> bots_;
  Duration busy_{};
};

}  // namespace tarvo2::client
