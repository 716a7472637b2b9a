// How the loop sleeps: in one poll over the game socket, the stop signal's
// eventfd and the loop's own wake-up eventfd, until the earliest instant at
// which something is due. No timer caps the wait, so an idle server sleeps
// until its next deadline.
#pragma once

#include <chrono>
#include <memory>

#include "host_clock.hpp"

namespace tarvo2::host {

// An eventfd that other threads signal to wake the loop (the panel's threads,
// when they queue a request). Shared by whoever may signal it, so that it
// stays open while any of them can.
class Wake {
 public:
  // Absent when the system gives no eventfd.
  static std::shared_ptr<Wake> make();
  explicit Wake(int fd) : fd_(fd) {}
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Thread-safe; a signal given while none is waiting is kept for the next
  // wait.
  void signal() const;
  // Forgets the signals given so far.
  void clear() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What ended a wait. When several are ready at once, the first in this
// order.
enum class Woken { datagram, stop, wake, deadline, failed };

// Waits until the socket `socket` has a datagram to read, a stop is asked for
// (stop_signals), `wake` is signalled (it is then cleared) or `until` comes.
// Returns at once when `until` has passed; Instant::max() waits without a
// time limit. A signal handled during the wait, or a failed poll, ends it
// early (`failed`): the next pass finds out what there is.
Woken wait_for_work(int socket, const Wake* wake, Instant until);

}  // namespace tarvo2::host
