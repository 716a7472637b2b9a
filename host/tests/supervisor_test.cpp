#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "temp_folder.hpp"

namespace tarvo2::host::supervisor {
namespace {

using namespace std::chrono_literals;

// Plays the service manager: a unix datagram socket named by NOTIFY_SOCKET.
class ServiceManager {
 public:
  ServiceManager() : folder_("tarvo2-notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = folder_.file("notify").string();
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~ServiceManager() {
    ::close(fd_);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  bool bound() const { return bound_; }

  // The next message already queued, or absent when none is. sd_notify has
  // queued its datagram by the time it returns, so no waiting is needed.
  std::optional<std::string> message() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  harness::TempFolder folder_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Supervisor, NotifiesReadyWatchdogAtHalfTheTimeOutAndStopping) {
  ServiceManager manager;
  ASSERT_TRUE(manager.bound());
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);

  Notifier n = Notifier::from_environment();
  ASSERT_TRUE(n.active());
  ASSERT_TRUE(n.watchdog_interval());
  EXPECT_EQ(*n.watchdog_interval(), 1s);

  n.ready("listening on 127.0.0.1:32082\nsecond line");
  EXPECT_EQ(manager.message(), "READY=1\nSTATUS=listening on 127.0.0.1:32082 second line");
  EXPECT_EQ(manager.message(), std::nullopt);

  auto t0 = Clock::time_point{} + 50s;
  EXPECT_EQ(n.next_ping(), Clock::time_point::min());  // none sent yet: due at once
  n.tick(t0);
  EXPECT_EQ(manager.message(), "WATCHDOG=1");
  // The loop sleeps no longer than until the next ping is due.
  EXPECT_EQ(n.next_ping(), t0 + 1s);
  n.tick(t0 + 999ms);
  EXPECT_EQ(manager.message(), std::nullopt);
  n.tick(t0 + 1s);
  EXPECT_EQ(manager.message(), "WATCHDOG=1");
  // A loop that stalled for long sends one ping when it comes back, not one
  // per missed interval.
  n.tick(t0 + 10s);
  EXPECT_EQ(manager.message(), "WATCHDOG=1");
  EXPECT_EQ(manager.message(), std::nullopt);

  n.status("3 players online\n");
  EXPECT_EQ(manager.message(), "STATUS=3 players online ");
  n.stopping();
  EXPECT_EQ(manager.message(), "STOPPING=1");
}

TEST(Supervisor, WatchdogMeantForAnotherProcessOrAbsentIsOff) {
  ServiceManager manager;
  ASSERT_TRUE(manager.bound());
  for (const char* pid : {"1", ""}) {
    if (pid[0]) {
      ::setenv("WATCHDOG_USEC", "2000000", 1);
      ::setenv("WATCHDOG_PID", pid, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
      ::unsetenv("WATCHDOG_PID");
    }
    Notifier n = Notifier::from_environment();
    EXPECT_TRUE(n.active());
    EXPECT_FALSE(n.watchdog_interval()) << pid;
    EXPECT_FALSE(n.next_ping()) << pid;
    n.tick(Clock::time_point{} + 5s);
    EXPECT_EQ(manager.message(), std::nullopt) << pid;
  }
}

TEST(Supervisor, WithoutNotifySocketNothingIsSent) {
  std::optional<std::string> leaked;
  {
    ServiceManager manager;
    ASSERT_TRUE(manager.bound());
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    Notifier n = Notifier::from_environment();
    EXPECT_FALSE(n.active());
    EXPECT_FALSE(n.watchdog_interval());
    n.ready("listening");
    n.tick(Clock::time_point{} + 5s);
    n.stopping();
    leaked = manager.message();
  }
  EXPECT_EQ(leaked, std::nullopt);
}

}  // namespace
}  // namespace tarvo2::host::supervisor
