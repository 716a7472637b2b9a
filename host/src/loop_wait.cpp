/*
 * Lets the server loop sleep until there is work: an eventfd that other threads signal, and a
 * ppoll over the game socket, the stop-signal descriptor and that eventfd, bounded by the loop's
 * next deadline.
 */
#include "loop_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "stop_signals.hpp"

namespace tarvo2::host {

// Null when the system gives no eventfd; wait_for_work then watches -1 in its place.
std::shared_ptr<Wake> Wake::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_shared<Wake>(fd);
}

Wake::~Wake() { ::close(fd_); }

void Wake::signal() const {
  const std::uint64_t one = 1;
  // A full counter (2^64 - 2 signals unread) still reads as signalled.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Wake::clear() const {
  std::uint64_t count = 0;
  // Without EFD_SEMAPHORE one read resets the counter to zero; being non-blocking, a read of an
  // unsignalled counter just fails with EAGAIN.
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

Woken wait_for_work(int socket, const Wake* wake, Instant until) {
  const Instant now = std::chrono::steady_clock::now();
  if (until <= now) return Woken::deadline;
  timespec timeout{};
  const timespec* limit = nullptr;
  // Instant::max means no deadline: a null timeout makes ppoll wait without limit.
  if (until != Instant::max()) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    timeout.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    limit = &timeout;
  }
  // poll skips the -1 of a process that installed no stop handlers, or of a
  // loop without a wake-up.
  pollfd watched[3] = {{socket, POLLIN, 0}, {stop_signals::wake_fd(), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
  const int ready = ::ppoll(watched, 3, limit, nullptr);
  if (ready < 0) return Woken::failed;
  if (ready == 0) return Woken::deadline;
  // Cleared even when a datagram or stop wins below, so a leftover signal cannot make the next
  // ppoll return at once.
  if (watched[2].revents != 0) wake->clear();
  if (watched[0].revents != 0) return Woken::datagram;
  if (watched[1].revents != 0) return Woken::stop;
  if (watched[2].revents != 0) return Woken::wake;
  return Woken::failed;
}

}  // namespace tarvo2::host
