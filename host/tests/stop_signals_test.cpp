#include "stop_signals.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace tarvo2::host::stop_signals {
namespace {

// Each case runs in a child process (a death test), since the handlers and
// the flag belong to the whole process. raise() runs the handler before it
// returns, so no waiting is needed.

// Exits 0 when the first `sig` was turned into a stop request that the loop
// can see, both by the flag and by the wake descriptor; else 1.
[[noreturn]] void first_signal_stops_cleanly(int sig, bool ignored_at_start) {
  if (ignored_at_start) ::signal(sig, SIG_IGN);
  if (!install()) ::_exit(2);
  if (requested() || signal_number() != 0) ::_exit(3);
  pollfd p{wake_fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) ::_exit(4);
  ::raise(sig);
  if (!requested() || signal_number() != sig) ::_exit(5);
  if (::poll(&p, 1, 0) != 1) ::_exit(6);
  std::uint64_t count = 0;
  if (::read(wake_fd(), &count, sizeof count) != sizeof count || count != 1) ::_exit(7);
  ::_exit(0);
}

TEST(StopSignalsDeathTest, FirstSignalRequestsAStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_signal_stops_cleanly(SIGTERM, false), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(first_signal_stops_cleanly(SIGINT, false), testing::ExitedWithCode(0), "");
  // A server started with "&" inherits SIGINT ignored.
  EXPECT_EXIT(first_signal_stops_cleanly(SIGINT, true), testing::ExitedWithCode(0), "");
}

// A second signal, of either kind, ends the process at once by that signal.
[[noreturn]] void two_signals(int first, int second) {
  if (!install()) ::_exit(2);
  ::raise(first);
  if (!requested()) ::_exit(3);
  ::raise(second);
  ::_exit(4);
}

TEST(StopSignalsDeathTest, SecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(two_signals(SIGTERM, SIGTERM), testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(two_signals(SIGINT, SIGTERM), testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(two_signals(SIGTERM, SIGINT), testing::KilledBySignal(SIGINT), "");
}

// In a new PID namespace the child is process 1, as a container's entry is:
// the kernel discards a signal sent to it whose action is the default one,
// so raising the signal again cannot end it. The second signal must end it
// all the same.
TEST(StopSignals, SecondSignalEndsTheFirstProcessOfAPidNamespace) {
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // Needs CAP_SYS_ADMIN (root, or a user namespace that grants it).
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    pid_t first = ::fork();
    if (first < 0) ::_exit(76);
    if (first == 0) {
      if (::getpid() != 1) ::_exit(75);
      if (!install()) ::_exit(2);
      ::raise(SIGTERM);
      if (!requested()) ::_exit(3);
      ::raise(SIGTERM);
      ::_exit(4);  // the second signal was lost
    }
    int status = 0;
    if (::waitpid(first, &status, 0) != first) ::_exit(74);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no new PID namespace here (unshare is not permitted)";
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

// Without install(), the signals keep their default action: nothing here
// changes the process until it asks.
TEST(StopSignalsDeathTest, NothingIsInstalledUntilAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::raise(SIGTERM), testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(wake_fd(), -1);
}

TEST(StopSignals, StoppingLine) {
  EXPECT_EQ(stopping_line(0), "tarvo2-server stopping: 0 players disconnected");
  EXPECT_EQ(stopping_line(1), "tarvo2-server stopping: 1 players disconnected");
  EXPECT_EQ(stopping_line(512), "tarvo2-server stopping: 512 players disconnected");
}

}  // namespace
}  // namespace tarvo2::host::stop_signals
