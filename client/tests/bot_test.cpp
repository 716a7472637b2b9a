// The bot's own logic: addresses, percentiles, synthetic motion, frame
// streaming against a receiver that acknowledges like the server does, the
// pace of its runs, its answers in a challenge, the handling of runs
// relayed after a removal, and the load run's verdict.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "bot.hpp"
#include "bot_addresses.hpp"
#include "bot_challenge.hpp"
#include "endpoint.hpp"
#include "event_loop.hpp"
#include "latency_figures.hpp"
#include "load_verdict.hpp"
#include "sockaddr.hpp"
#include "stream_schedule.hpp"

using namespace tarvo2;
using namespace tarvo2::client;

// Each case says whether the text parses and, if it does, whether its address is loopback. An
// IPv4-mapped IPv6 address in 127/8 counts as loopback. No port, port 0, a port above 65535, an
// unbracketed IPv6 address, a bracketed IPv4 address, a host name and trailing characters all fail
// to parse.
TEST(BotAddress, ParsesAndClassifies) {
  struct Case {
    const char* text;
    bool parses;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:32082", true, true},   {"127.1.2.3:1", true, true},
      {"[::1]:9", true, true},           {"[::ffff:127.0.0.5]:7", true, true},
      {"10.0.0.1:5", true, false},       {"[2001:db8::1]:80", true, false},
      {"127.0.0.1", false, false},       {"127.0.0.1:0", false, false},
      {"127.0.0.1:65536", false, false}, {"::1:80", false, false},
      {"[127.0.0.1]:80", false, false},  {"localhost:80", false, false},
      {"127.0.0.1:8x", false, false},
  };
  for (const Case& c : cases) {
    std::optional<protocol::SocketAddress> a = parse_address(c.text);
    EXPECT_EQ(a.has_value(), c.parses) << c.text;
    if (a) {
      EXPECT_EQ(is_loopback(a->ip), c.loopback) << c.text;
    }
  }
  // The port is read back as a number.
  EXPECT_EQ(parse_address("127.0.0.1:32082")->port, 32082);
}

TEST(BotFigures, NearestRankPercentiles) {
  std::vector<std::uint64_t> none;
  // No values give no percentile.
  EXPECT_FALSE(percentile(none, 50));
  std::vector<std::uint64_t> one{42};
  EXPECT_EQ(percentile(one, 50), 42u);
  EXPECT_EQ(percentile(one, 99), 42u);

  std::vector<std::uint64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  // The values are shuffled so the result cannot rest on sorted input; percentile selects the rank
  // itself.
  std::shuffle(hundred.begin(), hundred.end(), std::mt19937(7));
  EXPECT_EQ(percentile(hundred, 50), 50u);
  EXPECT_EQ(percentile(hundred, 99), 99u);
  EXPECT_EQ(percentile(hundred, 100), 100u);
  // p 0.5 of 100 values is ceil(0.5), rank 1, the smallest.
  EXPECT_EQ(percentile(hundred, 0.5), 1u);
  // p must lie in (0, 100]; 0 and 101 give nothing.
  EXPECT_FALSE(percentile(hundred, 0));
  EXPECT_FALSE(percentile(hundred, 101));

  // Ten values: p50 is the 5th smallest, p99 the 10th.
  const LatencySummary s = summarize({900, 100, 800, 200, 700, 300, 600, 400, 500, 1000});
  EXPECT_EQ(s.count, 10u);
  EXPECT_EQ(s.p50, 500u);
  EXPECT_EQ(s.p99, 1000u);
  EXPECT_EQ(s.max, 1000u);
  // An empty summary still reports its count, 0.
  EXPECT_EQ(summarize({}).count, 0u);
}

namespace {

// The sum of squares of four components: a quaternion's squared length.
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
  std::optional<protocol::frames::QuantFrame> previous;
  int samples = 0;
  for (std::uint32_t i = 0; i < 400; ++i) {
    const protocol::frames::QuantFrame f = m.frame(first + i);
    EXPECT_EQ(f.tick, first + i);
    // Each component is rounded separately, so the length may stray a little from 32768.
    EXPECT_NEAR(std::sqrt(norm2(f.rotation.data())), 32768, 3) << i;
    // With the default sample_every of 4, every fourth tick from the first carries a sample, so
    // 400 frames give 100.
    EXPECT_EQ(f.sample != nullptr, i % 4 == 0) << i;
    if (f.sample) {
      ++samples;
      ASSERT_EQ(f.sample->joints.size(), 20u);
      // Components 4..7 of each joint form its quaternion, of length 1024.
      for (const protocol::frames::Joint& j : f.sample->joints) EXPECT_NEAR(std::sqrt(norm2(j.data() + 4)), 1024, 2);
      ASSERT_EQ(f.sample->camera.size(), 8u);
      // Components 3..6 of the camera form its yaw quaternion, of length 16384.
      EXPECT_NEAR(std::sqrt(norm2(f.sample->camera.data() + 3)), 16384, 2);
    }
    if (previous) {
      // Smooth: a few centimetres a tick, and at most one word changes.
      for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(f.position[k] - previous->position[k]), 60) << i;
      int changed = 0;
      for (std::size_t w = 0; w < f.words.size(); ++w) changed += f.words[w] != previous->words[w];
      // Two, not one: when the step changes, the bit flipped for the last step returns and another
      // flips.
      EXPECT_LE(changed, 2) << i;
      EXPECT_EQ(f.word_list, previous->word_list);
    }
    EXPECT_EQ(f, m.frame(first + i)) << "a frame is a function of its tick";
    previous = f;
  }
  EXPECT_EQ(samples, 100);
  // Different seeds give different radius and phase, hence different positions.
  EXPECT_NE(Motion({.seed = 1}, 0).frame(5).position, Motion({.seed = 2}, 0).frame(5).position);
}

// A sender streaming to a receiver that acknowledges what it decoded, with
// some runs lost on the way: every delivered run decodes to the frames sent,
// and once acknowledgements flow, runs are coded against them and shrink.
TEST(BotFrameStream, RunsDecodeAgainstAcknowledgedFramesThroughLoss) {
  FrameStream stream({.seed = 5}, 0xFFFFFF00u, 3);
  // A second Motion with the same seed rebuilds every frame sent, to check what the receiver
  // decodes.
  const Motion motion({.seed = 5}, 0xFFFFFF00u);
  // Plays the server's part: it decodes runs and acknowledges what it holds.
  protocol::frames::FrameReceiver server;
  std::size_t first_size = 0, later_size = 0, later_runs = 0;
  for (int k = 0; k < 60; ++k) {
    std::optional<protocol::FrameRun> run = stream.next_run();
    ASSERT_TRUE(run);
    ASSERT_EQ(run->count, 3);
    EXPECT_EQ(run->first_tick, 0xFFFFFF00u + 3u * static_cast<std::uint32_t>(k));
    if (k == 0) {
      // The first run has no acknowledged frame to be coded against.
      EXPECT_FALSE(run->baselines[0]) << "nothing acknowledged yet";
      first_size = run->payload.size();
    }
    // Baselines are only frames the receiver acknowledged.
    for (const auto& b : run->baselines)
      if (b) {
        EXPECT_TRUE(stream.server_ack().acknowledges(*b));
      }
    // Runs 3, 10, 17 and so on never reach the receiver. The runs after them must still decode,
    // because they are coded only against acknowledged frames.
    if (k % 7 == 3) continue;  // lost on the way
    protocol::frames::Received r =
        server.decode(protocol::frames::RunView(run->first_tick, run->count, run->baselines, run->payload));
    ASSERT_EQ(r.kind, protocol::frames::Received::Kind::Decoded) << k;
    ASSERT_EQ(r.frames.size(), 3u);
    for (const protocol::frames::QuantFrame& f : r.frames) {
      EXPECT_EQ(f, motion.frame(f.tick));
      ASSERT_NE(stream.sent(f.tick), nullptr);
      EXPECT_EQ(*stream.sent(f.tick), f);
    }
    // The acknowledgements after runs 1, 6, 11 and so on are dropped. The sender learns only from
    // those that arrive.
    if (k % 5 != 1) {  // some acknowledgements are lost too
      const protocol::frames::Ack ack = *server.ack();
      stream.acknowledged(ack.latest, ack.mask);
    }
    if (k >= 10) {
      // From run 10 on, every frame of a run has a baseline.
      EXPECT_TRUE(run->baselines[0] && run->baselines[1] && run->baselines[2]) << k;
      later_size += run->payload.size();
      ++later_runs;
    }
  }
  EXPECT_EQ(stream.runs(), 60u);
  // A few early runs, the first among them, go without any baseline.
  EXPECT_GE(stream.runs_with_baselines(), 55u);
  // The average later payload must be under half the first, unbased one.
  EXPECT_LT(later_size / later_runs * 2, first_size) << "runs against baselines are much smaller";

  // As on joining a new game: after the reset no earlier acknowledgement may serve as a baseline.
  stream.reset_acknowledgements();
  std::optional<protocol::FrameRun> fresh = stream.next_run();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->baselines[0] || fresh->baselines[1] || fresh->baselines[2] || fresh->baselines[3]);
}

TEST(BotFrameStream, RecordsSendTimesByFirstTick) {
  // Two frames a run from tick 10: run k starts at tick 10 + 2k, and its send time lands in slot k
  // mod 4096.
  FrameStream stream({.seed = 1}, 10, 2);
  const Instant t0 = Clock::now();
  for (int k = 0; k < 5000; ++k) {
    std::optional<protocol::FrameRun> run = stream.next_run();
    ASSERT_TRUE(run);
    stream.record_send(run->first_tick, t0 + std::chrono::milliseconds(k));
  }
  // Run 1000's slot would next be written by run 5096, which never comes, so its time is still
  // there.
  EXPECT_EQ(stream.sent_at(10 + 2 * 4999), t0 + std::chrono::milliseconds(4999));
  EXPECT_EQ(stream.sent_at(10 + 2 * 1000), t0 + std::chrono::milliseconds(1000));
  // Run 100's slot was overwritten by run 4196, which has another first tick.
  EXPECT_FALSE(stream.sent_at(10 + 2 * 100)) << "beyond the last 4096 runs";
  // Run 5000 maps to slot 904, which holds run 904.
  EXPECT_FALSE(stream.sent_at(10 + 2 * 5000)) << "never sent";
}

// A bot held up far behind its schedule starts it again from now: it never
// sends the runs it missed in a burst, and never one at or after the end.
TEST(BotStreamSchedule, SkipsMissedRunsAndStopsAtTheEnd) {
  StreamSchedule schedule(500ms);
  const Instant t0 = Clock::now();
  // 10 runs a second gives a period of 100 ms.
  const Duration period = run_period(10);  // 100 ms
  schedule.start(10, t0, t0 + 2s);
  ASSERT_TRUE(schedule.run_due(t0));
  // The next run moves to t0 + 100 ms.
  schedule.advance(t0);
  EXPECT_FALSE(schedule.run_due(t0 + 50ms));
  EXPECT_TRUE(schedule.run_due(t0 + period));

  const Instant late = t0 + 1s;  // nine runs behind
  // At t0 + 1 s the next run would be t0 + 200 ms, more than 250 ms behind. The schedule therefore
  // restarts at late + 100 ms.
  schedule.advance(late);
  EXPECT_FALSE(schedule.run_due(late)) << "the missed runs are skipped";
  EXPECT_TRUE(schedule.run_due(late + period));
  schedule.sent_in_game(late);
  // The KeepAlive falls due at late + 500 ms and the run at late + 100 ms; the earlier wins.
  EXPECT_EQ(schedule.next_due(late + 1h), late + period) << "the next run comes before the next KeepAlive";

  schedule.advance(late + period);
  schedule.advance(late + 2 * period);
  while (!schedule.done()) schedule.advance(t0 + 2s);
  EXPECT_FALSE(schedule.run_due(t0 + 3s));
}

namespace {
// A challenge state at `stage` whose first slot holds `participant`.
protocol::ChallengeState challenge_stage(std::uint8_t stage, std::uint64_t participant) {
  protocol::ChallengeState s;
  s.stage = stage;
  s.challenge_number = 7;
  s.slots[0] = participant;
  return s;
}
}  // namespace

// A participant reports each tick once the server completed the one
// before, and finishes exactly once; a spectator and a bot not asked to
// play answer nothing.
TEST(BotChallengePlayer, ReportsTicksInTurnAndFinishesOnce) {
  using protocol::ChallengeState;
  // The result the participant submits when it finishes.
  const protocol::GameResult result{1.5f, 42, 3, 0, true};
  const std::vector<protocol::ClientMessage> finish{protocol::Finished{}, protocol::SubmitResult{result}};

  ChallengePlayer player;
  // Asked to play, with two ticks to report.
  player.play(2, result);
  // A participant answers Loaded while loading and reports tick 1 once the challenge starts.
  EXPECT_EQ(player.state(challenge_stage(ChallengeState::loading, 5), 5),
            std::vector<protocol::ClientMessage>{protocol::Loaded{}});
  EXPECT_EQ(player.state(challenge_stage(ChallengeState::started, 5), 5),
            std::vector<protocol::ClientMessage>{protocol::ReachedTick{1}});
  // A completion for a tick other than the one last reported gets no answer.
  EXPECT_TRUE(player.tick_complete({2}).empty()) << "not the tick it reported";
  EXPECT_EQ(player.tick_complete({1}), std::vector<protocol::ClientMessage>{protocol::ReachedTick{2}});
  // Completing the last tick, 2, makes the player finish: Finished, then SubmitResult.
  EXPECT_EQ(player.tick_complete({2}), finish);
  EXPECT_TRUE(player.tick_complete({2}).empty()) << "finished once";
  // The view records every completion received, answered or not, in arrival order.
  EXPECT_EQ(player.view().completed_ticks, (std::vector<std::uint32_t>{2, 1, 2, 2}));

  ChallengePlayer no_ticks;
  no_ticks.play(0, result);
  no_ticks.state(challenge_stage(ChallengeState::loading, 5), 5);
  // With no ticks to report, it finishes as soon as the challenge starts.
  EXPECT_EQ(no_ticks.state(challenge_stage(ChallengeState::started, 5), 5), finish);

  ChallengePlayer spectator;
  spectator.play(2, result);
  // The slot holds 5, not this bot's 6, so it answers nothing in any stage.
  EXPECT_TRUE(spectator.state(challenge_stage(ChallengeState::loading, 5), 6).empty());
  EXPECT_TRUE(spectator.state(challenge_stage(ChallengeState::started, 5), 6).empty());
  EXPECT_TRUE(spectator.tick_complete({1}).empty());

  ChallengePlayer idle;
  // Never told to play, it answers nothing, although the view still sees it as a participant.
  EXPECT_TRUE(idle.state(challenge_stage(ChallengeState::loading, 5), 5).empty());
  EXPECT_TRUE(idle.view().participant);
  EXPECT_TRUE(idle.state(challenge_stage(ChallengeState::started, 5), 5).empty());
}

TEST(BotRunReceivers, AcknowledgeWhatTheyHoldPerSlot) {
  RunReceivers receivers;
  // Nothing has been decoded yet, so there is nothing to acknowledge.
  EXPECT_FALSE(receivers.take_acks());
  FrameStream a({.seed = 1}, 100, 2), b({.seed = 2}, 5000, 4);
  ASSERT_EQ(receivers.decode(3, *a.next_run()).kind, protocol::frames::Received::Kind::Decoded);
  ASSERT_EQ(receivers.decode(6, *b.next_run()).kind, protocol::frames::Received::Kind::Decoded);
  std::optional<protocol::FrameAcks> acks = receivers.take_acks();
  ASSERT_TRUE(acks);
  ASSERT_EQ(acks->entries.size(), 2u);
  // Each entry names its slot and the latest tick held: 101 for the run of ticks 100 and 101, and
  // 5003 for ticks 5000 to 5003.
  EXPECT_EQ(acks->entries[0], (protocol::FrameAckEntry{3, 101, 0x1}));
  EXPECT_EQ(acks->entries[1], (protocol::FrameAckEntry{6, 5003, 0x7}));
  EXPECT_FALSE(receivers.take_acks()) << "nothing new";

  // A run naming a baseline the receiver does not hold is ignored.
  a.acknowledged(101, 0x1);
  // This run carries ticks 102 and 103, which the receiver therefore never holds.
  a.next_run();  // lost
  // Acknowledging 103 anyway lets the sender code its next run against a frame the receiver lacks.
  a.acknowledged(103, 0x3);
  std::optional<protocol::FrameRun> run = a.next_run();
  ASSERT_TRUE(run && run->baselines[0] == 103u);
  // Its baseline, tick 103, is missing in slot 3, so the run is ignored rather than decoded
  // wrongly.
  EXPECT_EQ(receivers.decode(3, *run).kind, protocol::frames::Received::Kind::Ignored);
  // Slot 9 is beyond the eight receivers.
  EXPECT_EQ(receivers.decode(9, *run).kind, protocol::frames::Received::Kind::Ignored) << "no such slot";

  receivers.reset(6);
  EXPECT_TRUE(receivers.ring(6).empty());
  // Slot 3 still holds only the first run's two frames, since the ignored run added none.
  EXPECT_EQ(receivers.ring(3).size(), 2u);
}

// ---------------------------------------------------------------------------
// A relayed run that arrives after the bot was taken out of its game
// ---------------------------------------------------------------------------

namespace {

// The server's side of one connection, played by the test over a loopback
// socket, so that a bot sees exactly the datagrams, in exactly the order,
// that a test sends.
class ScriptedServer {
 public:
  // Binds a non-blocking UDP socket on loopback and reads back the address the kernel gave it. If
  // the socket or bind fails, address_ is left as it was.
  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    protocol::SocketAddress local;
    local.ip = protocol::IpAddress::v4(127, 0, 0, 1);
    sockaddr_storage ss{};
    socklen_t len = tarvo2::protocol::to_sockaddr(local, ss);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) address_ = tarvo2::protocol::from_sockaddr(ss);
  }
  ~ScriptedServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const protocol::SocketAddress& address() const { return address_; }
  bool connected() const { return endpoint_.has_value(); }

  // Reads what the client sent: a Connect is accepted, Data goes to the
  // endpoint (so the client's acknowledgements stop re-sends).
  void receive(const protocol::crypto::Build& build) {
    std::array<std::uint8_t, 2048> buffer{};
    // Drains the non-blocking socket until recvfrom fails, as it does once the socket is empty.
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) return;
      const protocol::codec::ByteView datagram(buffer.data(), static_cast<std::size_t>(n));
      // Once a client is accepted, every datagram goes to its endpoint.
      if (endpoint_) {
        (void)endpoint_->receive_datagram(datagram, Clock::now());
        continue;
      }
      const std::optional<protocol::transport::Connect> connect = protocol::transport::parse_connect(datagram);
      std::optional<protocol::crypto::Handshake> handshake = protocol::crypto::Handshake::generate();
      // A datagram that is not a Connect, or a handshake that cannot be made, is skipped.
      if (!connect || !handshake) continue;
      std::optional<protocol::crypto::Session> session =
          protocol::crypto::Session::server(*handshake, build, connect->client_public, connect->token, 1);
      if (!session) continue;
      peer_ = tarvo2::protocol::from_sockaddr(ss);
      send_datagram(protocol::transport::accept_datagram(
          connect->token, 1, handshake->public_key(),
          build.accept_proof(connect->token, 1, connect->client_public, handshake->public_key())));
      // The endpoint takes the same connection number, 1, that the Accept and the session were
      // given.
      endpoint_.emplace(1, std::move(*session), Clock::now());
    }
  }

  // Sends one message in datagrams of its own.
  void send(const protocol::ServerMessage& message, bool reliable) {
    const protocol::codec::Bytes bytes = message.encode();
    if (reliable)
      endpoint_->send_reliable(bytes);
    else
      endpoint_->send_unreliable(bytes);
    // Polling right after queueing sends the message's datagrams at once rather than on a later
    // call.
    for (const protocol::codec::Bytes& d : endpoint_->poll(Clock::now())) send_datagram(d);
  }

 private:
  void send_datagram(protocol::codec::ByteView d) {
    sockaddr_storage ss{};
    const socklen_t len = tarvo2::protocol::to_sockaddr(peer_, ss);
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

  int fd_ = -1;
  protocol::SocketAddress address_;
  protocol::SocketAddress peer_;
  std::optional<protocol::transport::Endpoint> endpoint_;
};

}  // namespace

// A server that cannot keep up kicks a member for inactivity while runs to
// it are still queued: they arrive after the Removed. They must not reach
// the owner's callback, which reads the game the bot is no longer in.
TEST(BotRelays, RunsArrivingAfterRemovalAreCountedNotDecoded) {
  const protocol::crypto::Build build;
  ScriptedServer server;
  // A port of 0 means the socket could not be set up.
  ASSERT_NE(server.address().port, 0);
  Bot::Settings settings;
  settings.build = build;
  auto opened = Bot::open(server.address(), settings);
  ASSERT_TRUE(opened) << opened.error();
  Bot& bot = **opened;
  EventLoop loop;
  ASSERT_TRUE(loop.add(bot));
  int callbacks = 0, callbacks_outside_game = 0;
  // Counts every relay callback, and separately those made while the bot is in no game, which must
  // stay zero.
  bot.on_relay = [&](Bot& b, const RelayEvent&) {
    ++callbacks;
    if (!b.game()) ++callbacks_outside_game;
  };

  bot.connect(Clock::now());
  // The server side is driven from inside `done`, so both ends progress on this one thread.
  ASSERT_TRUE(loop.run_until(
      [&] {
        server.receive(build);
        return bot.connected();
      },
      5s));

  protocol::Joined joined;
  joined.game_id = 7;
  joined.slot = 0;
  // The bot holds slot 0; the other player, whose runs are relayed, holds slot 1.
  joined.players = {{100, 0, "bot"}, {200, 1, "other"}};
  server.send(joined, true);
  FrameStream other({.seed = 9}, 5000, 3);
  // Relayed runs go unreliably, as from a server; the relay names sender slot 1.
  server.send(protocol::FrameRunRelay{1, *other.next_run()}, false);
  ASSERT_TRUE(loop.run_until(
      [&] {
        server.receive(build);
        // Waits until the first relayed run has been decoded while the bot is in the game.
        return bot.counters().relays_decoded == 1;
      },
      5s));
  ASSERT_TRUE(bot.game());

  // The kick, then a run the server had relayed before it, in this order.
  server.send(protocol::Removed{protocol::Removed::inactivity}, true);
  server.send(protocol::FrameRunRelay{1, *other.next_run()}, false);
  ASSERT_TRUE(loop.run_until(
      [&] {
        server.receive(build);
        // Waits for the second run to be received at all, whether or not it is decoded.
        return bot.counters().relays_received == 2;
      },
      5s));
  EXPECT_FALSE(bot.game());
  EXPECT_EQ(bot.removed(), protocol::Removed::inactivity);
  // The late run is counted as arriving outside a game, is not decoded, and never reaches the
  // callback.
  EXPECT_EQ(bot.counters().relays_decoded, 1u);
  EXPECT_EQ(bot.counters().relays_outside_game, 1u);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(callbacks_outside_game, 0);
}

// ---------------------------------------------------------------------------
// The load run's verdict
// ---------------------------------------------------------------------------

TEST(LoadVerdict, JudgesEachConditionAgainstItsLimit) {
  // 16 bots in games of 8, 100 runs due each: 1600 runs, 11200 relays.
  LoadTally fine;
  // 16 bots in games of 8: each run goes to 7 others, so 1600 runs give 11200 relays.
  fine.bots = fine.bots_ready = 16;
  fine.runs_due = fine.runs_sent = fine.kept_runs_due = fine.kept_runs_sent = 1600;
  fine.relays_due = fine.relays_expected = fine.relays_decoded = 11200;
  fine.busiest = 0.3;

  struct Case {
    const char* what;
    std::function<void(LoadTally&, LoadLimits&)> change;
    std::vector<std::string> reasons;  // none: the run passes
  };
  const Case cases[] = {
      {"all delivered", [](LoadTally&, LoadLimits&) {}, {}},
      {"one bot never got in",
       [](LoadTally& t, LoadLimits&) { t.bots_ready = 15; },
       {"only 15 of 16 bots got into their games"}},
      {"bots dropped, even within a loose loss limit",
       [](LoadTally& t, LoadLimits& l) {
         // A loose 10 % limit, so only the drop itself is named.
         l.max_loss = 0.1;
         t.bots_dropped = 2;
         t.runs_sent = 1500;  // they sent nothing after the drop
         // 100 runs fewer times 7 members makes 700 relays never sent, 6.25 %, under 10 %.
         t.relays_expected = t.relays_decoded = 10500;
         // The 14 bots still in sent all of their 1400 runs, so the schedule holds.
         t.kept_runs_due = t.kept_runs_sent = 1400;
       },
       {"2 bots dropped from their games"}},
      {"a dropped bot's unsent runs are no missed schedule, but are lost",
       [](LoadTally& t, LoadLimits&) {
         // At the default 0.1 % limit, one dropped bot's lost runs do fail the relays.
         t.bots_dropped = 1;
         t.runs_sent = 1550;
         // 50 runs never sent times 7 makes 350 relays, 3.125 % of 11200.
         t.relays_expected = t.relays_decoded = 10850;
         // The 15 bots still in sent all their runs, so no missed schedule is reported.
         t.kept_runs_due = t.kept_runs_sent = 1500;
       },
       {"1 bot dropped from their games",
        "lost 3.125 % of the relayed runs due (limit 0.1 %): 350 never sent, 0 sent but not delivered"}},
      {"unsent at the limit",
       [](LoadTally& t, LoadLimits&) {
         t.runs_sent = t.kept_runs_sent = 1599;  // 0.0625 %
         // The unsent run's 7 relays are also never sent: 11193 of 11200, 0.0625 %, within the
         // limit.
         t.relays_expected = t.relays_decoded = 11193;
       },
       {}},
      {"unsent beyond the limit",
       [](LoadTally& t, LoadLimits&) {
         t.runs_sent = t.kept_runs_sent = 1598;  // 0.125 %
         // Two unsent runs mean 14 relays never sent, 0.125 %, which also fails the relay check.
         t.relays_expected = t.relays_decoded = 11186;
       },
       {"missed the schedule: sent 1598 of 1600 runs due (0.125 % unsent, limit 0.1 %)",
        "lost 0.125 % of the relayed runs due (limit 0.1 %): 14 never sent, 0 sent but not delivered"}},
      {"lost at the limit", [](LoadTally& t, LoadLimits&) { t.relays_decoded = 11200 - 11; }, {}},
      {"lost beyond the limit",
       [](LoadTally& t, LoadLimits&) { t.relays_decoded = 11200 - 12; },
       {"lost 0.107 % of the relayed runs due (limit 0.1 %): 0 never sent, 12 sent but not delivered"}},
      {"a looser limit",
       [](LoadTally& t, LoadLimits& l) {
         // 200 lost of 11200 is 1.786 %, within the looser 2 %.
         t.relays_decoded = 11200 - 200;
         l.max_loss = 0.02;
       },
       {}},
      {"strict: nothing may be lost",
       [](LoadTally& t, LoadLimits& l) {
         // With a limit of 0, a single lost relay fails the run.
         t.relays_decoded = 11200 - 1;
         l.max_loss = 0;
       },
       {"lost 0.009 % of the relayed runs due (limit 0 %): 0 never sent, 1 sent but not delivered"}},
      {"failed decodes", [](LoadTally& t, LoadLimits&) { t.relays_failed = 3; }, {"3 relayed runs did not decode"}},
      {"wrong frames",
       [](LoadTally& t, LoadLimits&) { t.relays_wrong = 1; },
       {"1 relayed run decoded to other frames than were sent"}},
      {"unmatched runs",
       [](LoadTally& t, LoadLimits&) { t.relays_unmatched = 2; },
       {"2 decoded runs matched no run sent"}},
      {"a busy tool alone fails nothing", [](LoadTally& t, LoadLimits&) { t.busiest = 0.9; }, {}},
  };
  // Each case starts from the passing tally and the default limits, changes one thing, and expects
  // exactly its reasons in order.
  for (const Case& c : cases) {
    LoadTally t = fine;
    LoadLimits limits;
    c.change(t, limits);
    const LoadVerdict v = judge(t, limits);
    EXPECT_EQ(v.ok, c.reasons.empty()) << c.what;
    EXPECT_EQ(v.reasons, c.reasons) << c.what;
    if (c.reasons.size() == 1) {
      // With one reason, the line is that reason after the prefix.
      EXPECT_EQ(verdict_line(v), "load: failed: " + c.reasons[0]);
    }
    if (c.reasons.empty()) {
      EXPECT_EQ(verdict_line(v), "load: ok") << c.what;
    }
  }

  // Every reason that holds is given, and a busy tool is named as a likely
  // cause.
  LoadTally t = fine;
  t.bots_dropped = 1;
  // 200 relays lost of 11200 is 1.786 %, beyond 0.1 %.
  t.relays_decoded = 11000;
  t.relays_failed = 1;
  // Above the 0.7 default, and the run fails anyway, so the bottleneck note comes last.
  t.busiest = 0.85;
  const LoadVerdict v = judge(t, LoadLimits{});
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.tool_bottleneck);
  EXPECT_EQ(verdict_line(v),
            "load: failed: 1 bot dropped from their games; lost 1.786 % of the relayed runs due (limit 0.1 %): 0 never "
            "sent, 200 sent but not delivered; 1 relayed run did not decode; the tool was its own bottleneck (busiest "
            "thread 85 % busy)");
}

TEST(LoadVerdict, CountsTheRunsDueBeforeTheEnd) {
  const Instant t0 = Clock::now();
  const Duration period = run_period(100);
  EXPECT_EQ(runs_due(t0, t0, period), 0u);
  // The span includes `from`, so even 1 ns holds the run due at the start.
  EXPECT_EQ(runs_due(t0, t0 + 1ns, period), 1u) << "the first run is due at the start";
  // A run exactly at `until` is not counted.
  EXPECT_EQ(runs_due(t0, t0 + period, period), 1u);
  EXPECT_EQ(runs_due(t0, t0 + period + 1ns, period), 2u);
  // One second at 100 runs a second holds 100 runs.
  EXPECT_EQ(runs_due(t0, t0 + 1s, period), 100u);
  // An end before the start gives none.
  EXPECT_EQ(runs_due(t0 + 1s, t0, period), 0u);
}
