// The hostile client against the real program on loopback, with an honest
// game of eight players skating beside each attack. Only what cannot flake
// is asserted: no honest player is dropped or loses its game, the stats
// document is answered, and the frame relay's figures on /metrics add up. How fast and how much are figures for the
// hardening report, never assertions here. Every attack is bounded in time and count.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bot.hpp"
#include "build_settings.hpp"
#include "event_loop.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvo2;
using tarvo2::harness::Process;
using Clock = std::chrono::steady_clock;

namespace {

const std::string panel_key = "hostile-test-key-0123456789";

// The program on 127.0.0.1:0 from a folder of its own, with the panel on.
class Server {
 public:
  Server() : folder_(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-hostile-test") {
    panel_port_ = tarvo2::harness::free_tcp_port();
    folder_.write("server-config.json", "{\"moderation_panel_port\": " + std::to_string(panel_port_) + "}");
    folder_.write("moderation-key.txt", panel_key + "\n");
    process_ = Process::spawn(folder_.program().string(), {"127.0.0.1:0"});
    if (!process_) return;
    if (auto listening = tarvo2::harness::wait_listening(*process_, 20s)) port_ = listening->port;
    if (!process_->wait_for_line("server stats on http://", 20s)) port_ = 0;
  }
  ~Server() {
    if (process_) process_->kill();
  }
  bool up() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  protocol::SocketAddress socket_address() const { return tarvo2::harness::loopback(port_); }
  std::uint16_t panel_port() const { return panel_port_; }
  // Reads the log for `wait` and keeps it; the pipe never fills.
  const std::string& log(std::chrono::milliseconds wait = 10ms) {
    if (process_) log_ += process_->read_stdout(wait);
    return log_;
  }
  bool running() { return process_ && !process_->wait(0ms); }
  // The server's peak resident memory (VmHWM) in MiB; 0 when unknown.
  std::uint64_t peak_mib() const {
    if (!process_) return 0;
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) / 1024;
    return 0;
  }

 private:
  tarvo2::harness::ServerFolder folder_;
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
  std::uint16_t panel_port_ = 0;
  std::string log_;
};

// Whether /serverstats answers 200, asked from 127.0.0.1.
bool stats_answered(const Server& server) {
  return tarvo2::harness::http_get(server.panel_port(), "/serverstats").starts_with("HTTP/1.1 200 OK\r\n");
}

// The frame relay's figures in one answer of /metrics on the panel port:
// the run counters and the receiver counters, each dropped cause summed.
struct RelayFigures {
  bool read = false;
  std::uint64_t received = 0, relayed = 0, dropped = 0;
  std::uint64_t receivers = 0, delivered = 0, left_out = 0;
};

RelayFigures relay_figures(const Server& server) {
  RelayFigures f;
  const std::string answer = tarvo2::harness::http_get(server.panel_port(), "/metrics");
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) return f;
  const std::regex sample(R"(^(tarvo2_(?:runs|relays?)_[a-z_]+_total)(\{[^}]*\})? (\d+)$)");
  std::istringstream lines(answer.substr(answer.find("\r\n\r\n") + 4));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, sample)) continue;
    const std::uint64_t value = std::stoull(m[3]);
    const std::string name = m[1];
    if (name == "tarvo2_runs_received_total")
      f.received = value;
    else if (name == "tarvo2_runs_relayed_total")
      f.relayed = value;
    else if (name == "tarvo2_runs_dropped_total")
      f.dropped += value;
    else if (name == "tarvo2_relay_receivers_total")
      f.receivers = value;
    else if (name == "tarvo2_relays_delivered_total")
      f.delivered = value;
    else if (name == "tarvo2_relays_dropped_total")
      f.left_out += value;
  }
  f.read = true;
  return f;
}

// Every run the server received was relayed or dropped by a cause it names,
// and every receiver of a relayed run got its copy or was left out by one:
// the loop publishes all of them from one instant, so any answer adds up.
void expect_relay_figures_add_up(const RelayFigures& f, const std::string& after) {
  ASSERT_TRUE(f.read) << "no /metrics after " << after;
  EXPECT_EQ(f.received, f.relayed + f.dropped) << "after " << after;
  EXPECT_EQ(f.receivers, f.delivered + f.left_out) << "after " << after;
}

// Eight honest players in one game on a thread of their own, streaming 30
// runs a second of realistic frames and decoding each other's.
class HonestGame {
 public:
  explicit HonestGame(protocol::SocketAddress server) {
    thread_ = std::jthread([this, server](std::stop_token stop) { run(server, stop); });
  }
  ~HonestGame() { thread_.request_stop(); }

  // Waits until every player skates in the game; false after the bound.
  bool wait_ready() {
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end && state_.load() == 0) std::this_thread::sleep_for(10ms);
    return state_.load() == 1;
  }
  // Stops the players and returns every player's problem, if any.
  std::vector<std::string> finish() {
    thread_.request_stop();
    thread_.join();
    return problems_;
  }
  std::uint64_t relays_decoded() const { return decoded_.load(); }
  std::string setup_problem() const { return state_.load() == 2 ? setup_problem_ : ""; }

 private:
  void run(protocol::SocketAddress server, std::stop_token stop) {
    client::EventLoop loop;
    std::vector<std::unique_ptr<client::Bot>> bots;
    for (int i = 0; i < 8; ++i) {
      client::Bot::Settings s;
      s.build = tarvo2::harness::this_build();
      s.nickname = "honest" + std::to_string(i);
      s.version = std::string(build_settings::version);
      s.motion.seed = 100 + static_cast<std::uint64_t>(i);
      s.first_tick = 5000 + 100000u * static_cast<std::uint32_t>(i);
      s.max_events = 64;
      auto b = client::Bot::open(server, s);
      if (!b) return fail("no socket: " + b.error());
      bots.push_back(std::move(*b));
      if (!loop.add(*bots.back())) return fail("the event loop refused a socket");
    }
    auto all = [&](auto test) {
      for (auto& b : bots)
        if (!test(*b)) return false;
      return true;
    };
    auto until = [&](auto test) { return loop.run_until([&] { return stop.stop_requested() || all(test); }, 30s); };
    for (auto& b : bots) b->connect(Clock::now());
    if (!until([](client::Bot& b) { return b.connected(); })) return fail("not every player connected");
    for (auto& b : bots) b->sign_in();
    if (!until([](client::Bot& b) { return b.user_id().has_value(); })) return fail("not every player signed in");
    bots[0]->create_game();
    if (!until([&](client::Bot&) { return bots[0]->game().has_value(); })) return fail("no game");
    for (std::size_t i = 1; i < bots.size(); ++i) bots[i]->join(bots[0]->game()->id);
    if (!until([](client::Bot& b) { return b.game().has_value(); })) return fail("not every player joined");
    for (auto& b : bots) b->set_skater(protocol::codec::Bytes(40, 3));
    if (!until([](client::Bot& b) { return b.game() && b.game()->players.size() == 8; }))
      return fail("the players do not all see each other");
    const auto start = Clock::now();
    for (std::size_t i = 0; i < bots.size(); ++i) bots[i]->stream(30, start + 4ms * i);
    for (auto& b : bots) b->on_relay = [this](client::Bot&, const client::RelayEvent&) { decoded_.fetch_add(1); };
    state_.store(1);
    // Bounded: a test never runs this long.
    const auto end = Clock::now() + 240s;
    while (!stop.stop_requested() && Clock::now() < end) loop.run_once(1ms);
    for (auto& b : bots) {
      std::string what;
      if (!b->connected())
        what = "is not connected";
      else if (b->removed())
        what = "was removed from its game (code " + std::to_string(*b->removed()) + ")";
      else if (!b->game())
        what = "lost its game";
      if (b->client().disconnect_reason)
        what += " (closed, reason " + std::to_string(*b->client().disconnect_reason) + ")";
      if (!what.empty()) problems_.push_back(b->settings().nickname + " " + what);
    }
    for (auto& b : bots) {
      b->leave_game();
      b->disconnect();
    }
  }
  void fail(const std::string& problem) {
    setup_problem_ = problem;
    state_.store(2);
  }

  std::atomic<int> state_{0};  // 0 setting up, 1 skating, 2 failed
  std::string setup_problem_;
  std::vector<std::string> problems_;
  std::atomic<std::uint64_t> decoded_{0};
  std::jthread thread_;
};

struct Attack {
  std::optional<int> status;
  std::string output;
};

// Runs tarvo2-hostile to its end (bounded by its own --seconds and by
// `limit`), reading the server's log meanwhile; `during` is called once the
// attack is under way.
Attack attack(Server& server, const std::vector<std::string>& args, const std::function<void()>& during = {},
              std::chrono::seconds limit = 90s) {
  Attack a;
  auto p = Process::spawn((fs::path(TARVO2_BIN_DIR) / "tarvo2-hostile").string(), args);
  if (!p) return a;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto line = p->read_line(50ms);
    server.log();
    if (line) {
      a.output += *line + "\n";
      if (line->find("attacking for") != std::string::npos || line->find(": holding for") != std::string::npos ||
          line->find("keyless requests") != std::string::npos)
        break;
    } else if (p->wait(0ms)) {
      break;
    }
  }
  if (during) during();
  while (Clock::now() < end && !p->wait(0ms)) server.log(50ms);
  a.status = p->wait(5s);
  a.output += p->read_stdout(1s);
  return a;
}

// Runs each attack to its end: each must run, and stats are served after it
// and the frame relay's figures add up.
void run_attacks(Server& server, const std::vector<std::vector<std::string>>& attacks) {
  for (const auto& args : attacks) {
    const Attack a = attack(server, args);
    EXPECT_EQ(a.status, 0) << a.output;
    EXPECT_NE(a.output.find("hostile: done"), std::string::npos) << a.output;
    EXPECT_TRUE(stats_answered(server)) << "after " << args[0];
    expect_relay_figures_add_up(relay_figures(server), args[0]);
  }
}

std::string expect_honest_unharmed(HonestGame& honest, Server& server) {
  std::string report;
  for (const std::string& p : honest.finish()) report += p + "\n";
  EXPECT_TRUE(server.running()) << "the server is gone";
  return report;
}

}  // namespace

// Frame runs that decode to the largest frames, re-coded for every receiver
// apart, in bursts, held in many members' histories, and sent by a crowd of
// hosts: the honest game plays on, stats are served after each, and the
// frame relay's figures account for every run and every receiver.
TEST(HostileProcess, FrameAttacksLeaveHonestPlayersInTheirGames) {
  Server server;
  ASSERT_TRUE(server.up());
  HonestGame honest(server.socket_address());
  ASSERT_TRUE(honest.wait_ready()) << honest.setup_problem();
  const std::string address = server.address();
  // Each from addresses of its own, so that none waits for the Connect
  // budget another one spent.
  const std::vector<std::vector<std::string>> attacks = {
      {"heavy", address, "--source", "127.2.0.1", "--seconds", "2", "--count", "20000"},
      {"collude", address, "--source", "127.3.0.1", "--seconds", "2", "--count", "20000"},
      {"burst", address, "--source", "127.4.0.1", "--seconds", "2", "--count", "20000"},
      {"collude", address, "--source", "127.5.0.1", "--addresses", "8", "--seconds", "2", "--count", "40000"},
      {"memory", address, "--source", "127.6.0.1", "--members", "64", "--seconds", "1", "--count", "20000"},
      // A crowd: 100 hosts of two connections each.
      {"heavy", address, "--source", "127.7.0.1", "--addresses", "100", "--connections", "2", "--seconds", "2",
       "--count", "40000"},
  };
  run_attacks(server, attacks);
  EXPECT_GT(honest.relays_decoded(), 0u);
  // Once the loop has published the honest game's runs too.
  RelayFigures f;
  for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    f = relay_figures(server);
    if (f.relayed > 0 && f.delivered > 0) break;
  }
  expect_relay_figures_add_up(f, "every attack");
  EXPECT_GT(f.relayed, 0u);
  EXPECT_GT(f.delivered, 0u);
  std::printf("frame relay after the attacks: %" PRIu64 " runs received, %" PRIu64 " relayed, %" PRIu64
              " dropped; %" PRIu64 " receivers, %" PRIu64 " delivered, %" PRIu64 " left out\n",
              f.received, f.relayed, f.dropped, f.receivers, f.delivered, f.left_out);
  const std::string harmed = expect_honest_unharmed(honest, server);
  EXPECT_EQ(harmed, "");
}

// Members that go silent with pieces queued, members that acknowledge too
// little, and connections holding pieces open: the honest game plays on,
// stats are served and the server's memory stays bounded.
TEST(HostileProcess, TransportAttacksLeaveHonestPlayersAndBoundedMemory) {
  Server server;
  ASSERT_TRUE(server.up());
  HonestGame honest(server.socket_address());
  ASSERT_TRUE(honest.wait_ready()) << honest.setup_problem();
  const std::string address = server.address();
  const std::vector<std::vector<std::string>> attacks = {
      {"resend", address, "--source", "127.2.0.1", "--seconds", "3"},
      {"queue-hold", address, "--source", "127.3.0.1", "--seconds", "3"},
      {"pieces-held", address, "--source", "127.4.0.1", "--addresses", "8", "--seconds", "2"},
  };
  run_attacks(server, attacks);
  EXPECT_GT(server.peak_mib(), 0u);
  EXPECT_LT(server.peak_mib(), 256u);
  EXPECT_GT(honest.relays_decoded(), 0u);
  const std::string harmed = expect_honest_unharmed(honest, server);
  EXPECT_EQ(harmed, "");
}

// Connects with valid proofs and a fresh token each: honest players stay,
// and the log does not grow a line for every Connect.
TEST(HostileProcess, ConnectFloodLeavesHonestPlayersAndTheLogCalm) {
  Server server;
  ASSERT_TRUE(server.up());
  HonestGame honest(server.socket_address());
  ASSERT_TRUE(honest.wait_ready()) << honest.setup_problem();
  const Attack a =
      attack(server, {"connect", server.address(), "--seconds", "2.5", "--count", "60000", "--source", "127.2.0.1"});
  EXPECT_EQ(a.status, 0) << a.output;
  std::regex accepted(R"(Connects sent in [\d.]+ s \(\d+/s)");
  EXPECT_TRUE(std::regex_search(a.output, accepted)) << a.output;
  EXPECT_TRUE(stats_answered(server));
  const std::string harmed = expect_honest_unharmed(honest, server);
  EXPECT_EQ(harmed, "");
  // A flood of thousands of Connects a second leaves at most a few lines a
  // second about its address.
  const std::string log = server.log(200ms);
  std::size_t lines = 0;
  for (std::size_t at = log.find(" from 127.2.0.1:"); at != std::string::npos;
       at = log.find(" from 127.2.0.1:", at + 1))
    ++lines;
  EXPECT_LE(lines, 100u) << "connection lines about the flooding address";
}

// Games made and left, and chat at the game's limit, as fast as the server
// takes them: honest players stay, and the log holds a burst and about a
// line a second about the flooding address, not a line per request.
TEST(HostileProcess, GameLineFloodsLeaveHonestPlayersAndTheLogCalm) {
  Server server;
  ASSERT_TRUE(server.up());
  HonestGame honest(server.socket_address());
  ASSERT_TRUE(honest.wait_ready()) << honest.setup_problem();
  const auto start = Clock::now();
  const std::vector<std::vector<std::string>> attacks = {
      {"join-leave", server.address(), "--seconds", "3", "--count", "2000", "--source", "127.2.0.1"},
      {"chat-flood", server.address(), "--seconds", "3", "--count", "2000", "--source", "127.2.0.1", "--rate", "4"},
  };
  for (const auto& args : attacks) {
    const Attack a = attack(server, args);
    EXPECT_EQ(a.status, 0) << a.output;
    EXPECT_NE(a.output.find("hostile: done"), std::string::npos) << a.output;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  const std::string harmed = expect_honest_unharmed(honest, server);
  EXPECT_EQ(harmed, "");
  // Lines naming the attack's players, its sign-ins aside: the host's burst
  // of 30, then one a second.
  const std::string log = server.log(200ms);
  std::size_t lines = 0, sign_ins = 0;
  for (std::size_t at = log.find("hostile-"); at != std::string::npos; at = log.find("hostile-", at + 1)) {
    ++lines;
    const std::size_t line_start = log.rfind('\n', at);
    sign_ins += log.compare(line_start == std::string::npos ? 0 : line_start + 1, 11, "connection ") == 0;
  }
  EXPECT_LE(lines - sign_ins, 30u + static_cast<std::size_t>(seconds) + 1) << log;
}

// Whether a new player from `local` connects and signs in within the bound.
bool newcomer_gets_in(protocol::SocketAddress server, protocol::IpAddress local) {
  client::Bot::Settings s;
  s.build = tarvo2::harness::this_build();
  s.nickname = "newcomer";
  s.version = std::string(build_settings::version);
  s.local = local;
  auto b = client::Bot::open(server, s);
  if (!b) return false;
  client::EventLoop loop;
  if (!loop.add(**b)) return false;
  (*b)->connect(Clock::now());
  if (!loop.run_until([&] { return (*b)->connected() || (*b)->closed(); }, 20s) || !(*b)->connected()) return false;
  (*b)->sign_in();
  const bool in =
      loop.run_until([&] { return (*b)->user_id().has_value() || (*b)->closed(); }, 20s) && (*b)->user_id().has_value();
  (*b)->disconnect();
  return in;
}

// Runs an attack beside the honest game and tries a newcomer from `local`
// once the attack has been under way for `settle`: whether it got in, and
// that the honest game played on.
void expect_newcomer_gets_in(const std::vector<std::string>& args, protocol::IpAddress local,
                             std::chrono::milliseconds settle) {
  Server server;
  ASSERT_TRUE(server.up());
  HonestGame honest(server.socket_address());
  ASSERT_TRUE(honest.wait_ready()) << honest.setup_problem();
  std::vector<std::string> command = args;
  command.insert(command.begin() + 1, server.address());
  bool got_in = false;
  const Attack a = attack(server, command, [&] {
    std::this_thread::sleep_for(settle);
    got_in = newcomer_gets_in(server.socket_address(), local);
  });
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_TRUE(got_in) << a.output;
  const std::string harmed = expect_honest_unharmed(honest, server);
  EXPECT_EQ(harmed, "");
}

// Connects from thousands of sources that never answer, a fresh token each
// every second; the newcomer tries once they have asked for every slot.
TEST(HostileProcess, ANewcomerGetsInWhileThousandsOfSourcesNeverAnswer) {
  expect_newcomer_gets_in(
      {"silent-connect", "--sources", "4096", "--seconds", "4", "--count", "20000", "--source", "127.3.0.1"},
      protocol::IpAddress::v4(127, 9, 0, 1), 1000ms);
}

// Hosts of one /24 whose signed-in connections only keep alive, as many as
// there are slots beside the honest game: a newcomer from elsewhere gets in.
TEST(HostileProcess, ANewcomerGetsInWhileOneSubnetHoldsEverySlotItCan) {
  expect_newcomer_gets_in(
      {"fill", "--addresses", "63", "--connections", "8", "--seconds", "2", "--source", "127.2.0.1"},
      protocol::IpAddress::v4(127, 9, 1, 1), 0ms);
}

// Idle connections from one address hold the panel's slots: a reader from
// another address still gets the stats document every time.
TEST(HostileProcess, PanelSlotsHeldByOneAddressLeaveStatsToOthers) {
  Server server;
  ASSERT_TRUE(server.up());
  HonestGame honest(server.socket_address());
  ASSERT_TRUE(honest.wait_ready()) << honest.setup_problem();
  int answered = 0;
  const int asked = 5;
  const Attack a = attack(server,
                          {"panel-hold", server.address(), "--panel-port", std::to_string(server.panel_port()),
                           "--seconds", "4", "--count", "5000", "--source", "127.2.0.1"},
                          [&] {
                            // Give the held connections time to be accepted.
                            std::this_thread::sleep_for(500ms);
                            for (int i = 0; i < asked; ++i) answered += stats_answered(server) ? 1 : 0;
                          });
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(answered, asked) << a.output;
  const std::string harmed = expect_honest_unharmed(honest, server);
  EXPECT_EQ(harmed, "");
}

// Eight addresses keep two connections each that send their request header
// a byte every 3 s: they hold no place in service, so a reader from another
// address gets the stats document every time, and the server closes each of
// them once its header is late.
TEST(HostileProcess, TricklingPanelHeadersLeaveStatsToOthers) {
  Server server;
  ASSERT_TRUE(server.up());
  int answered = 0;
  const int asked = 5;
  const Attack a =
      attack(server,
             {"panel-trickle", server.address(), "--panel-port", std::to_string(server.panel_port()), "--addresses",
              "8", "--connections", "2", "--seconds", "6", "--count", "1000", "--source", "127.2.0.1"},
             [&] {
               // Give the trickling connections time to be accepted.
               std::this_thread::sleep_for(500ms);
               for (int i = 0; i < asked; ++i) answered += stats_answered(server) ? 1 : 0;
             });
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(answered, asked) << a.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a.output, m, std::regex(R"(, (\d+) closed by the server after)"))) << a.output;
  EXPECT_GE(std::stoi(m[1]), 16) << a.output;
  EXPECT_TRUE(server.running());
}

// A page on another site makes the moderator's browser ask for the panel
// without the key: those requests get nothing and do not lock the
// moderator out.
TEST(HostileProcess, CrossSiteRequestsDoNotLockTheModeratorOut) {
  Server server;
  ASSERT_TRUE(server.up());
  HonestGame honest(server.socket_address());
  ASSERT_TRUE(honest.wait_ready()) << honest.setup_problem();
  const Attack a = attack(server, {"cross-site", server.address(), "--panel-port", std::to_string(server.panel_port()),
                                   "--count", "12", "--source", "127.0.0.1"});
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_NE(a.output.find("answers: 12 404"), std::string::npos) << a.output;
  const std::string page = tarvo2::harness::http_get(server.panel_port(), "/moderationpanel?key=" + panel_key);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
  EXPECT_EQ(server.log().find("wrong keys and is refused"), std::string::npos);
  const std::string harmed = expect_honest_unharmed(honest, server);
  EXPECT_EQ(harmed, "");
}

// The tool never aims at, or sends from, anything but loopback.
TEST(HostileProcess, RefusesEveryTargetAndSourceOutsideLoopback) {
  const std::vector<std::vector<std::string>> refused = {
      {"garbage", "10.0.0.1:32082"},
      {"heavy", "192.168.1.1:32082"},
      {"connect", "[2001:db8::1]:32082"},
      {"connect", "127.0.0.1:32082", "--source", "10.1.2.3"},
      {"memory", "127.0.0.1:32082", "--source", "127.255.255.250", "--members", "512"},
      {"panel-hold", "8.8.8.8:32082", "--panel-port", "80"},
      {"garbage", "127.0.0.1:32082", "--seconds", "601"},
  };
  for (const auto& args : refused) {
    auto p = Process::spawn((fs::path(TARVO2_BIN_DIR) / "tarvo2-hostile").string(), args);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(10s), 2) << args[0] << " " << args[1];
    EXPECT_EQ(p->read_stdout(1s), "") << args[0] << " " << args[1];
  }
}
