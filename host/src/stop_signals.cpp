#include "stop_signals.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarvo2::host::stop_signals {

namespace {

// Lock-free atomics: safe to touch from a signal handler.
std::atomic<int> stop_signal{0};
std::atomic<int> event_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe only: atomics, write, sigaction, pthread_sigmask, raise,
// _exit.
void on_signal(int sig) {
  int expected = 0;
  if (stop_signal.compare_exchange_strong(expected, sig)) {
    int fd = event_fd.load();
    if (fd >= 0) {
      int saved = errno;
      std::uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;
      errno = saved;
    }
    return;
  }
  // The second signal: the default action, at once. The signal is blocked
  // while its handler runs, so it is let through before it is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Still here: the process is the first of its PID namespace (a
  // container's process 1), where the kernel discards a signal whose action
  // is the default one. End at once all the same, with the shell's status
  // for a death by that signal.
  ::_exit(128 + sig);
}

}  // namespace

std::expected<void, std::string> install() {
  if (event_fd.load() < 0) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(std::string("eventfd failed: ") + std::strerror(errno));
    event_fd.store(fd);
  }
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  // Both stop signals are held off while either handler runs, so two that
  // arrive together are still seen as first and second.
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &action, nullptr) != 0)
      return std::unexpected(std::string("sigaction failed: ") + std::strerror(errno));
  }
  // A signal held blocked from the parent would never arrive.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return {};
}

bool requested() { return stop_signal.load(std::memory_order_relaxed) != 0; }

int signal_number() { return stop_signal.load(std::memory_order_relaxed); }

int wake_fd() { return event_fd.load(std::memory_order_relaxed); }

std::string stopping_line(std::size_t players) {
  return "tarvo2-server stopping: " + std::to_string(players) + " players disconnected";
}

}  // namespace tarvo2::host::stop_signals
