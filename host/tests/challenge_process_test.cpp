// One whole single-player challenge against the real program: a player
// creates a game, enters the world by streaming frames, starts a challenge
// alone and plays it through loading, a tick, finishing, results and the
// intermission back to the lobby, over UDP on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "frame_stream.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo2::harness::Process;

namespace tarvo2 {
namespace {

using Clock = std::chrono::steady_clock;

// A player that keeps its game membership alive (a KeepAlive every 500 ms)
// while it waits for messages.
class Player {
 public:
  explicit Player(client::UdpClient udp) : udp_(std::move(udp)) {}

  // The first waiting message that `match` accepts, or absent after
  // `timeout`; earlier non-matching messages stay where they are.
  std::optional<protocol::ServerMessage> wait(const std::function<bool(const protocol::ServerMessage&)>& match,
                                              std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      keep_alive();
      if (auto m = udp_.wait_for(match, 50ms)) return m;
    }
    return std::nullopt;
  }

  // The next message of the challenge flow (attributes, challenge states,
  // ticks, finishing, results), dropping everything else before it.
  std::optional<protocol::ServerMessage> next_flow(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      keep_alive();
      if (auto m = udp_.wait_for([](const protocol::ServerMessage&) { return true; }, 50ms)) {
        const std::uint8_t tag = m->tag();
        if (tag == 4 || (tag >= 9 && tag <= 14)) return m;
      }
    }
    return std::nullopt;
  }

  void send(const protocol::ClientMessage& m, bool reliable = true) { udp_.send(m, reliable); }
  client::UdpClient& udp() { return udp_; }

 private:
  void keep_alive() {
    if (Clock::now() - last_keep_alive_ < 500ms) return;
    last_keep_alive_ = Clock::now();
    udp_.send(protocol::KeepAlive{}, false);
  }

  client::UdpClient udp_;
  Clock::time_point last_keep_alive_{};
};

template <class T>
bool is(const protocol::ServerMessage& m) {
  return m.get<T>() != nullptr;
}

TEST(ChallengeProcess, OnePlayerPlaysAWholeChallengeBackToTheLobby) {
  harness::ServerFolder folder(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-challenge-test");
  auto server = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(server);
  const auto listening = harness::wait_listening(*server, 10s);
  ASSERT_TRUE(listening);
  const std::uint16_t port = listening->port;
  ASSERT_NE(port, 0);
  protocol::SocketAddress to;
  to.ip = protocol::IpAddress::v4(127, 0, 0, 1);
  to.port = port;

  auto udp = client::UdpClient::open(to, harness::this_build());
  ASSERT_TRUE(udp);
  ASSERT_TRUE(udp->connect(5s));
  ASSERT_TRUE(udp->sign_in("Solo", "1.0", 5s));
  Player player(std::move(*udp));

  // A game of type 0, which one player may start alone.
  protocol::PlayNow create;
  create.mode = protocol::PlayNowMode::Custom;
  create.challenge_type = 0;
  create.specific_challenge = true;
  create.challenge_id = 4221244280607561431ULL;
  create.create_new = true;
  create.version = "1.0";
  player.send(create);
  const auto joined = player.wait(is<protocol::Joined>, 5s);
  ASSERT_TRUE(joined);
  const std::uint32_t game = joined->get<protocol::Joined>()->game_id;

  // Into the world: a skater, then frames until the server has acknowledged
  // some and says so.
  player.send(protocol::SetSkater{protocol::codec::Bytes{1, 2, 3, 4}});
  client::FrameStream frames(client::MotionSettings{}, 1000, 4);
  std::optional<protocol::ServerMessage> in_world;
  for (int i = 0; i < 50 && !in_world; ++i) {
    auto run = frames.next_run();
    ASSERT_TRUE(run);
    player.send(*run, false);
    in_world = player.wait(is<protocol::InWorld>, 100ms);
  }
  ASSERT_TRUE(in_world) << "the server never put the player in the world";

  player.send(protocol::HostCommand{protocol::HostCommand::start, 0});
  auto loading = player.next_flow(5s);
  ASSERT_TRUE(loading && is<protocol::ChallengeState>(*loading));
  const auto state = *loading->get<protocol::ChallengeState>();
  EXPECT_EQ(state.stage, protocol::ChallengeState::loading);
  EXPECT_EQ(state.slots[0], *player.udp().client().user_id);
  EXPECT_EQ(state.slots[1], 0u);
  const std::uint32_t number = state.challenge_number;

  player.send(protocol::Loaded{});
  auto started = player.next_flow(5s);
  ASSERT_TRUE(started && is<protocol::ChallengeState>(*started));
  EXPECT_EQ(started->get<protocol::ChallengeState>()->stage, protocol::ChallengeState::started);
  EXPECT_EQ(started->get<protocol::ChallengeState>()->challenge_number, number);

  player.send(protocol::ReachedTick{120});
  auto tick = player.next_flow(5s);
  ASSERT_TRUE(tick && is<protocol::TickComplete>(*tick));
  EXPECT_EQ(tick->get<protocol::TickComplete>()->tick, 120u);

  player.send(protocol::Finished{});
  auto finishing = player.next_flow(5s);
  ASSERT_TRUE(finishing && is<protocol::RoundFinishing>(*finishing));

  protocol::GameResult mine;
  mine.value = 12.5f;
  mine.score = 4200;
  mine.count = 3;
  player.send(protocol::SubmitResult{mine});
  auto results = player.next_flow(5s);
  ASSERT_TRUE(results && is<protocol::ChallengeResults>(*results));
  const auto results_at = Clock::now();
  const auto& stats = results->get<protocol::ChallengeResults>()->stats;
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0], (protocol::PlayerStats{*player.udp().client().user_id, mine, 0, 0.0f, -1, 0}));
  auto follow_up = player.next_flow(5s);
  ASSERT_TRUE(follow_up && is<protocol::ResultsFollowUp>(*follow_up));

  // 4 s of results, then 5 s of intermission. Only lower bounds are checked
  // (with a margin for delivery): a loaded machine may be late, never early.
  auto closed = player.next_flow(10s);
  ASSERT_TRUE(closed && is<protocol::ResultsClosed>(*closed));
  EXPECT_GE(Clock::now() - results_at, 3s);
  auto attributes = player.next_flow(10s);
  ASSERT_TRUE(attributes && is<protocol::AttributesChanged>(*attributes));
  EXPECT_EQ(attributes->get<protocol::AttributesChanged>()->attributes.challenge_id, create.challenge_id);
  EXPECT_GE(Clock::now() - results_at, 8s);
  auto lobby = player.next_flow(5s);
  ASSERT_TRUE(lobby && is<protocol::ChallengeState>(*lobby));
  EXPECT_EQ(*lobby->get<protocol::ChallengeState>(),
            (protocol::ChallengeState{protocol::ChallengeState::lobby, 0, number, {}, 0}));

  // The server's log tells the same story, in order.
  const std::string prefix = "game " + std::to_string(game) + ": ";
  EXPECT_TRUE(server->wait_for_line(prefix + "challenge " + std::to_string(number) + " loading", 5s));
  EXPECT_TRUE(server->wait_for_line(prefix + "challenge " + std::to_string(number) + " started", 5s));
  EXPECT_TRUE(server->wait_for_line(prefix + "results", 5s));

  player.udp().close();
  server->kill();
}

}  // namespace
}  // namespace tarvo2
