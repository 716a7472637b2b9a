#include <gtest/gtest.h>

#include "command_line.hpp"
#include "console.hpp"
#include "loop.hpp"

using tarvo2::IpAddress;
using tarvo2::SocketAddress;
using tarvo2::server::parse_bind;

TEST(ParseBind, Table) {
  struct Case {
    const char* input;  // nullptr: no argument
    const char* expected;  // nullptr: failure
  } cases[] = {
      {nullptr, "0.0.0.0:32082"},
      {"", "0.0.0.0:32082"},
      {"   ", "0.0.0.0:32082"},
      {"127.0.0.1", "127.0.0.1:32082"},
      {" 10.0.0.1:4000 ", "10.0.0.1:4000"},
      {"\xE3\x80\x80" "10.0.0.1:4000\xC2\xA0", "10.0.0.1:4000"},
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
  using tarvo2::server::Traffic;
  using tarvo2::server::traffic_line;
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
  using tarvo2::server::HeapTrim;
  using Instant = std::chrono::steady_clock::time_point;
  const Instant t0{};
  HeapTrim trim;
  struct Step {
    std::uint64_t departed;
    std::chrono::milliseconds at;
    bool due;
  };
  for (const Step& s : {Step{0, 0ms, false}, Step{1, 0ms, true}, Step{2, 500ms, false}, Step{2, 999ms, false},
                        Step{2, 1000ms, true}, Step{2, 5000ms, false}, Step{3, 5001ms, true}}) {
    EXPECT_EQ(trim.due(s.departed, t0 + s.at), s.due) << s.departed << " at " << s.at.count() << " ms";
  }
}
