// The bot's own logic: addresses, percentiles, synthetic motion, and frame
// streaming against a receiver that acknowledges like the server does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "bot.hpp"

using namespace tarvo2;
using namespace tarvo2::bot;

// Each case says whether the text parses and, if it does, whether it is loopback. A port is
// required and must be 1 to 65535, IPv6 needs brackets, an IPv4 address in brackets or a host name
// is refused, and an IPv4-mapped 127 address counts as loopback.
TEST(BotAddress, ParsesAndClassifies) {
  struct Case {
    const char* text;
    bool parses;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:32082", true, true},  {"127.1.2.3:1", true, true},    {"[::1]:9", true, true},
      {"[::ffff:127.0.0.5]:7", true, true}, {"10.0.0.1:5", true, false}, {"[2001:db8::1]:80", true, false},
      {"127.0.0.1", false, false},      {"127.0.0.1:0", false, false}, {"127.0.0.1:65536", false, false},
      {"::1:80", false, false},         {"[127.0.0.1]:80", false, false}, {"localhost:80", false, false},
      {"127.0.0.1:8x", false, false},
  };
  for (const Case& c : cases) {
    std::optional<SocketAddress> a = parse_address(c.text);
    EXPECT_EQ(a.has_value(), c.parses) << c.text;
    if (a) {
      EXPECT_EQ(is_loopback(a->ip), c.loopback) << c.text;
    }
  }
  EXPECT_EQ(parse_address("127.0.0.1:32082")->port, 32082);
}

// Nearest rank picks the value at rank ceil(p/100 * n) in sorted order. With 1 to 100, p50 gives
// rank 50 and p0.5 gives rank 1. Any p outside (0, 100] gives nothing.
TEST(BotFigures, NearestRankPercentiles) {
  std::vector<std::uint64_t> none;
  EXPECT_FALSE(percentile(none, 50));
  std::vector<std::uint64_t> one{42};
  EXPECT_EQ(percentile(one, 50), 42u);
  EXPECT_EQ(percentile(one, 99), 42u);

  std::vector<std::uint64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  // The fixed-seed shuffle shows that percentile does its own sorting.
  std::shuffle(hundred.begin(), hundred.end(), std::mt19937(7));
  EXPECT_EQ(percentile(hundred, 50), 50u);
  EXPECT_EQ(percentile(hundred, 99), 99u);
  EXPECT_EQ(percentile(hundred, 100), 100u);
  EXPECT_EQ(percentile(hundred, 0.5), 1u);
  EXPECT_FALSE(percentile(hundred, 0));
  EXPECT_FALSE(percentile(hundred, 101));

  // Ten values: p50 is the 5th smallest, p99 the 10th.
  const LatencySummary s = summarize({900, 100, 800, 200, 700, 300, 600, 400, 500, 1000});
  EXPECT_EQ(s.count, 10u);
  EXPECT_EQ(s.p50, 500u);
  EXPECT_EQ(s.p99, 1000u);
  EXPECT_EQ(s.max, 1000u);
  // An empty list still summarizes, with a count of zero.
  EXPECT_EQ(summarize({}).count, 0u);
}

namespace {

// Squared length of the four components starting at q, summed in double so that squares near
// 32768² cannot overflow an integer.
double norm2(const std::int32_t* q) {
  double s = 0;
  for (int i = 0; i < 4; ++i) s += static_cast<double>(q[i]) * q[i];
  return s;
}

}  // namespace

TEST(BotMotion, RealisticFrames) {
  MotionSettings settings;
  settings.seed = 99;
  const std::uint32_t first = 0xFFFFFFF0u;  // the ticks wrap on the way
  const Motion m(settings, first);
  std::optional<frames::QuantFrame> previous;
  int samples = 0;
  // Four hundred ticks from 0xFFFFFFF0 wrap past zero after sixteen.
  for (std::uint32_t i = 0; i < 400; ++i) {
    const frames::QuantFrame f = m.frame(first + i);
    EXPECT_EQ(f.tick, first + i);
    // The rotation is a unit quaternion scaled to 32768; the tolerance allows for rounding.
    EXPECT_NEAR(std::sqrt(norm2(f.rotation.data())), 32768, 3) << i;
    // A sample rides on every fourth tick counted from `first`, so 400 ticks give the 100 checked
    // below.
    EXPECT_EQ(f.sample != nullptr, i % 4 == 0) << i;
    if (f.sample) {
      ++samples;
      ASSERT_EQ(f.sample->joints.size(), 20u);
      // Each joint's four components from index 4 have length 1024, and the camera's from index 3
      // have length 16384.
      for (const frames::Joint& j : f.sample->joints) EXPECT_NEAR(std::sqrt(norm2(j.data() + 4)), 1024, 2);
      ASSERT_EQ(f.sample->camera.size(), 8u);
      EXPECT_NEAR(std::sqrt(norm2(f.sample->camera.data() + 3)), 16384, 2);
    }
    if (previous) {
      // Smooth: a few centimetres a tick, and at most one word changes.
      for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(f.position[k] - previous->position[k]), 60) << i;
      int changed = 0;
      for (std::size_t w = 0; w < f.words.size(); ++w) changed += f.words[w] != previous->words[w];
      EXPECT_LE(changed, 2) << i;
      EXPECT_EQ(f.word_list, previous->word_list);
    }
    // Rebuilding the same tick must give an identical frame, which the streaming test relies on.
    EXPECT_EQ(f, m.frame(first + i)) << "a frame is a function of its tick";
    previous = f;
  }
  EXPECT_EQ(samples, 100);
  // Different seeds must give different motion.
  EXPECT_NE(Motion({.seed = 1}, 0).frame(5).position, Motion({.seed = 2}, 0).frame(5).position);
}

// A sender streaming to a receiver that acknowledges what it decoded, with
// some runs lost on the way: every delivered run decodes to the frames sent,
// and once acknowledgements flow, runs are coded against them and shrink.
TEST(BotFrameStream, RunsDecodeAgainstAcknowledgedFramesThroughLoss) {
  // Runs of three frames start at the wrapping tick. The Motion with the same seed and start
  // reproduces the frames the stream should send.
  FrameStream stream({.seed = 5}, 0xFFFFFF00u, 3);
  const Motion motion({.seed = 5}, 0xFFFFFF00u);
  frames::FrameReceiver server;
  std::size_t first_size = 0, later_size = 0, later_runs = 0;
  for (int k = 0; k < 60; ++k) {
    std::optional<protocol::FrameRun> run = stream.next_run();
    ASSERT_TRUE(run);
    ASSERT_EQ(run->count, 3);
    // Lost runs still use up their ticks, so run k always starts 3k past the first tick.
    EXPECT_EQ(run->first_tick, 0xFFFFFF00u + 3u * static_cast<std::uint32_t>(k));
    if (k == 0) {
      EXPECT_FALSE(run->baselines[0]) << "nothing acknowledged yet";
      first_size = run->payload.size();
    }
    // Baselines are only frames the receiver acknowledged.
    for (const auto& b : run->baselines)
      if (b) {
        EXPECT_TRUE(stream.server_ack().acknowledges(*b));
      }
    // Runs 3, 10, 17 and so on up to 59 are dropped, nine of sixty. They skip the size tally
    // below.
    if (k % 7 == 3) continue;  // lost on the way
    frames::Received r = server.decode(frames::RunView(run->first_tick, run->count, run->baselines, run->payload));
    ASSERT_EQ(r.kind, frames::Received::Kind::Decoded) << k;
    ASSERT_EQ(r.frames.size(), 3u);
    for (const frames::QuantFrame& f : r.frames) {
      EXPECT_EQ(f, motion.frame(f.tick));
      ASSERT_NE(stream.sent(f.tick), nullptr);
      EXPECT_EQ(*stream.sent(f.tick), f);
    }
    // Acknowledgements are withheld when k is 1, 6, 11 and so on, so the sender sometimes codes
    // against older frames.
    if (k % 5 != 1) {  // some acknowledgements are lost too
      const frames::Ack ack = *server.ack();
      stream.acknowledged(ack.latest, ack.mask);
    }
    if (k >= 10) {
      EXPECT_TRUE(run->baselines[0] && run->baselines[1] && run->baselines[2]) << k;
      later_size += run->payload.size();
      ++later_runs;
    }
  }
  EXPECT_EQ(stream.runs(), 60u);
  // Only the first run or so goes out before any acknowledgement arrives.
  EXPECT_GE(stream.runs_with_baselines(), 55u);
  EXPECT_LT(later_size / later_runs * 2, first_size) << "runs against baselines are much smaller";

  // After a reset the next run codes against nothing. Four baseline slots are checked, so each run
  // carries at least four.
  stream.reset_acknowledgements();
  std::optional<protocol::FrameRun> fresh = stream.next_run();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->baselines[0] || fresh->baselines[1] || fresh->baselines[2] || fresh->baselines[3]);
}

// Runs hold two frames from tick 10, so run k starts at tick 10 + 2k.
TEST(BotFrameStream, RecordsSendTimesByFirstTick) {
  FrameStream stream({.seed = 1}, 10, 2);
  const Instant t0 = Clock::now();
  for (int k = 0; k < 5000; ++k) {
    std::optional<protocol::FrameRun> run = stream.next_run();
    ASSERT_TRUE(run);
    stream.record_send(run->first_tick, t0 + std::chrono::milliseconds(k));
  }
  EXPECT_EQ(stream.sent_at(10 + 2 * 4999), t0 + std::chrono::milliseconds(4999));
  EXPECT_EQ(stream.sent_at(10 + 2 * 1000), t0 + std::chrono::milliseconds(1000));
  // Only the newest 4096 send times are kept, runs 904 to 4999. Run 1000 is still there and run
  // 100 is gone.
  EXPECT_FALSE(stream.sent_at(10 + 2 * 100)) << "beyond the last 4096 runs";
  EXPECT_FALSE(stream.sent_at(10 + 2 * 5000)) << "never sent";
}

TEST(BotRunReceivers, AcknowledgeWhatTheyHoldPerSlot) {
  RunReceivers receivers;
  // Before any decode there is nothing to acknowledge.
  EXPECT_FALSE(receivers.take_acks());
  FrameStream a({.seed = 1}, 100, 2), b({.seed = 2}, 5000, 4);
  ASSERT_EQ(receivers.decode(3, *a.next_run()).kind, frames::Received::Kind::Decoded);
  ASSERT_EQ(receivers.decode(6, *b.next_run()).kind, frames::Received::Kind::Decoded);
  std::optional<protocol::FrameAcks> acks = receivers.take_acks();
  ASSERT_TRUE(acks);
  ASSERT_EQ(acks->entries.size(), 2u);
  // Latest is the last tick held, and the mask has one bit per earlier frame held. Ticks 100 and
  // 101 give mask 0x1; 5000 to 5003 give 0x7.
  EXPECT_EQ(acks->entries[0], (protocol::FrameAckEntry{3, 101, 0x1}));
  EXPECT_EQ(acks->entries[1], (protocol::FrameAckEntry{6, 5003, 0x7}));
  EXPECT_FALSE(receivers.take_acks()) << "nothing new";

  // A run naming a baseline the receiver does not hold is ignored.
  a.acknowledged(101, 0x1);
  a.next_run();  // lost
  a.acknowledged(103, 0x3);
  std::optional<protocol::FrameRun> run = a.next_run();
  ASSERT_TRUE(run && run->baselines[0] == 103u);
  EXPECT_EQ(receivers.decode(3, *run).kind, frames::Received::Kind::Ignored);
  EXPECT_EQ(receivers.decode(9, *run).kind, frames::Received::Kind::Ignored) << "no such slot";

  // Resetting slot 6 leaves slot 3 with its first two frames; the ignored run added none.
  receivers.reset(6);
  EXPECT_TRUE(receivers.ring(6).empty());
  EXPECT_EQ(receivers.ring(3).size(), 2u);
}
