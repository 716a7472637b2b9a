#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bind_address.hpp"
#include "channel.hpp"
#include "console.hpp"
#include "loop.hpp"
#include "loop_wait.hpp"

using tarvo2::host::parse_bind;
using tarvo2::protocol::IpAddress;
using tarvo2::protocol::SocketAddress;

TEST(ParseBind, Table) {
  struct Case {
    const char* input;     // nullptr: no argument
    const char* expected;  // nullptr: failure
  } cases[] = {
      {nullptr, "0.0.0.0:32082"},
      {"", "0.0.0.0:32082"},
      {"   ", "0.0.0.0:32082"},
      {"127.0.0.1", "127.0.0.1:32082"},
      {" 10.0.0.1:4000 ", "10.0.0.1:4000"},
      {"\xE3\x80\x80"
       "10.0.0.1:4000\xC2\xA0",
       "10.0.0.1:4000"},
      {":0", "0.0.0.0:0"},
      {":+5", "0.0.0.0:5"},
      {":007", "0.0.0.0:7"},
      {":65535", "0.0.0.0:65535"},
      {"::1", "[::1]:32082"},
      {"::", "[::]:32082"},
      {"::ffff:1.2.3.4", "[::ffff:1.2.3.4]:32082"},
      {"[::1]:9000", "[::1]:9000"},
      {"[fe80::1%3]:9000", "[fe80::1%3]:9000"},
      {"1.2.3.4:+80", "1.2.3.4:80"},
      {"[::1]", nullptr},
      {":65536", nullptr},
      {":", nullptr},
      {":+", nullptr},
      {":-5", nullptr},
      {":++5", nullptr},
      {": 5", nullptr},
      {":5a", nullptr},
      {"localhost:32082", nullptr},
      {"localhost", nullptr},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:70000", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"::1:99999999", nullptr},
      {"-", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_bind(c.input ? std::optional<std::string_view>(c.input) : std::nullopt);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << (c.input ? c.input : "(none)");
      EXPECT_EQ(got->to_string(), c.expected) << (c.input ? c.input : "(none)");
    } else {
      EXPECT_FALSE(got.has_value()) << c.input << " gave " << got->to_string();
    }
  }
}

TEST(ParseBind, IPv6FlowAndScope) {
  auto bare = parse_bind("fe80::1").value();
  EXPECT_EQ(bare.flowinfo, 0u);
  EXPECT_EQ(bare.scope, 0u);
  auto scoped = parse_bind("[fe80::1%7]:1").value();
  EXPECT_EQ(scoped.scope, 7u);
  EXPECT_EQ(scoped.port, 1);
}

TEST(TrafficLine, Formats) {
  using namespace std::chrono;
  using tarvo2::host::Traffic;
  using tarvo2::host::traffic_line;
  EXPECT_EQ(traffic_line(0, 0, Traffic{}, seconds(60)),
            "0 players online, 0 games, in 0.0 KB/s (0.0 datagrams/s), out 0.0 KB/s (0.0 datagrams/s)");
  // One player keeps the plural wording; rates are per elapsed second.
  Traffic t{6000, 6144000, 3000, 3072000, 0};
  EXPECT_EQ(traffic_line(1, 2, t, seconds(60)),
            "1 players online, 2 games, in 100.0 KB/s (100.0 datagrams/s), out 50.0 KB/s (50.0 datagrams/s)");
  // Elapsed time is exact, and never less than a second.
  Traffic u{3, 1024, 1, 512, 4};
  EXPECT_EQ(traffic_line(0, 0, u, milliseconds(200)),
            "0 players online, 0 games, in 1.0 KB/s (3.0 datagrams/s), out 0.5 KB/s (1.0 datagrams/s), 4 unreadable");
  EXPECT_EQ(traffic_line(0, 0, Traffic{61, 0, 0, 0, 0}, milliseconds(61000)),
            "0 players online, 0 games, in 0.0 KB/s (1.0 datagrams/s), out 0.0 KB/s (0.0 datagrams/s)");
}

// The heap is trimmed after members left, at most once a second.
TEST(Loop, HeapTrimFollowsDeparturesAtMostOnceASecond) {
  using namespace std::chrono_literals;
  using tarvo2::host::HeapTrim;
  using Instant = std::chrono::steady_clock::time_point;
  const Instant t0{};
  HeapTrim trim;
  struct Step {
    std::uint64_t departed;
    std::chrono::milliseconds at;
    bool due;
  };
  EXPECT_EQ(trim.next_due(0), Instant::max());  // nobody left: the loop need not wake for it
  EXPECT_EQ(trim.next_due(1), Instant::min());  // never trimmed: due at once
  for (const Step& s : {Step{0, 0ms, false}, Step{1, 0ms, true}, Step{2, 500ms, false}, Step{2, 999ms, false},
                        Step{2, 1000ms, true}, Step{2, 5000ms, false}, Step{3, 5001ms, true}}) {
    EXPECT_EQ(trim.due(s.departed, t0 + s.at), s.due) << s.departed << " at " << s.at.count() << " ms";
  }
  // After the trim at 5001 ms: a later departure is due a second after it,
  // the instant at which due holds again.
  EXPECT_EQ(trim.next_due(3), Instant::max());
  EXPECT_EQ(trim.next_due(4), t0 + 6001ms);
  EXPECT_FALSE(trim.due(4, t0 + 6000ms));
  EXPECT_TRUE(trim.due(4, trim.next_due(4)));
}

namespace {

using tarvo2::host::wait_for_work;
using tarvo2::host::Wake;
using tarvo2::host::Woken;
using LoopInstant = std::chrono::steady_clock::time_point;

// A UDP socket on 127.0.0.1 that nothing sends to unless the test does.
struct QuietSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  QuietSocket() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~QuietSocket() { ::close(fd); }
};

// Far enough away that a wait that ends by itself fails the test instead of
// passing it.
LoopInstant far() { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

}  // namespace

// The wait has no cap of its own: what ends it is a datagram, a wake-up or
// its deadline, and it tells which.
TEST(LoopWait, EndsOnADatagramAWakeOrTheDeadline) {
  using namespace std::chrono_literals;
  QuietSocket socket;
  std::shared_ptr<Wake> wake = Wake::make();
  ASSERT_TRUE(wake);

  // A wake given before the wait is kept for it, and cleared by it.
  wake->signal();
  EXPECT_EQ(wait_for_work(socket.fd, wake.get(), far()), Woken::wake);
  EXPECT_EQ(wait_for_work(socket.fd, wake.get(), std::chrono::steady_clock::now() + 20ms), Woken::deadline);
  // A deadline already passed returns at once.
  EXPECT_EQ(wait_for_work(socket.fd, wake.get(), LoopInstant::min()), Woken::deadline);

  // A wake from another thread ends a wait without any time limit.
  std::thread waker([&] { wake->signal(); });
  EXPECT_EQ(wait_for_work(socket.fd, wake.get(), LoopInstant::max()), Woken::wake);
  waker.join();

  // A datagram.
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&socket.address), sizeof socket.address), 1);
  ::close(sender);
  EXPECT_EQ(wait_for_work(socket.fd, wake.get(), far()), Woken::datagram);
  // Without a wake-up at all, the socket still ends the wait.
  EXPECT_EQ(wait_for_work(socket.fd, nullptr, far()), Woken::datagram);
}

// A panel thread queuing a request wakes the loop: the channel signals the
// wake-up after each value it queues.
TEST(LoopWait, AQueuedPanelRequestWakesTheLoop) {
  QuietSocket socket;
  std::shared_ptr<Wake> wake = Wake::make();
  ASSERT_TRUE(wake);
  auto [sender, receiver] = tarvo2::host::channel::make<int>(0, [wake] { wake->signal(); });
  std::thread panel([&sender] { EXPECT_EQ(sender.try_send(7), tarvo2::host::channel::SendResult::Sent); });
  EXPECT_EQ(wait_for_work(socket.fd, wake.get(), LoopInstant::max()), Woken::wake);
  panel.join();
  EXPECT_EQ(receiver.try_receive(), 7);
  // Taken by that wake: the next wait sleeps on.
  EXPECT_EQ(wait_for_work(socket.fd, wake.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            Woken::deadline);
}
