// End-to-end tests against the real server binary on loopback: players
// meeting in a game through the bot library, and the tarvo2-bot program's
// check and load commands. Each test starts build/bin/tarvo2-server from a
// copy in a fresh folder and reads its port from the listening line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "bot.hpp"
#include "bot_addresses.hpp"
#include "build_settings.hpp"
#include "event_loop.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvo2;
using tarvo2::harness::Process;

namespace {

// The program started on 127.0.0.1:0 from a folder of its own.
class Server {
 public:
  Server() : folder_(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-bot-test") {
    process_ = Process::spawn(folder_.program().string(), {"127.0.0.1:0"});
    if (!process_) return;
    if (auto listening = tarvo2::harness::wait_listening(*process_, 10s)) port_ = listening->port;
  }
  ~Server() {
    if (process_) process_->kill();
  }
  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's log so far (and for `wait` more).
  std::string log(std::chrono::milliseconds wait = 200ms) { return process_ ? process_->read_stdout(wait) : ""; }

 private:
  tarvo2::harness::ServerFolder folder_;
  std::optional<Process> process_;
  int port_ = -1;
};

struct BotRun {
  std::optional<int> status;
  std::vector<std::string> lines;
  std::string err;
};

BotRun run_bot(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  BotRun r;
  auto p = Process::spawn((fs::path(TARVO2_BIN_DIR) / "tarvo2-bot").string(), args);
  if (!p) return r;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (auto line = p->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             std::max<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(), 0ms)))) {
    r.lines.push_back(*line);
  }
  r.status = p->wait(5s);
  r.err = p->read_stderr(1s);
  return r;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The line that starts with `prefix`, or "".
std::string line_of(const BotRun& r, const std::string& prefix) {
  for (const auto& l : r.lines)
    if (l.starts_with(prefix)) return l;
  return "";
}

client::Bot::Settings settings(const std::string& nickname, std::uint64_t seed) {
  client::Bot::Settings s;
  s.build = protocol::crypto::Build::from_hex(build_settings::build_key).value_or(protocol::crypto::Build());
  s.nickname = nickname;
  s.version = "e2e-1";
  s.motion.seed = seed;
  s.first_tick = static_cast<std::uint32_t>(seed * 1000);
  return s;
}

}  // namespace

// Two players sign in to the real binary; one creates a game with play-now,
// the other finds it in the lobby list and joins it; both see each other's
// skater, frames and chat.
TEST(BotProcess, TwoPlayersMeetSkateAndChat) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const protocol::SocketAddress address = *client::parse_address(server.address());
  auto alice = client::Bot::open(address, settings("Alice", 1));
  auto bob = client::Bot::open(address, settings("Bob", 2));
  ASSERT_TRUE(alice && bob);
  client::Bot& a = **alice;
  client::Bot& b = **bob;
  client::EventLoop loop;
  ASSERT_TRUE(loop.add(a) && loop.add(b));

  // Every relayed run must hold exactly the frames its sender sent.
  int wrong = 0;
  auto check_frames = [&](client::Bot& sender) {
    return [&wrong, &sender](client::Bot&, const client::RelayEvent& e) {
      for (const protocol::frames::QuantFrame& f : e.frames) {
        const protocol::frames::QuantFrame* sent = sender.frames().sent(f.tick);
        if (!sent || !(*sent == f)) ++wrong;
      }
    };
  };
  a.on_relay = check_frames(b);
  b.on_relay = check_frames(a);

  a.connect(client::Clock::now());
  b.connect(client::Clock::now());
  ASSERT_TRUE(loop.run_until([&] { return a.connected() && b.connected(); }, 5s));
  a.sign_in();
  b.sign_in();
  ASSERT_TRUE(loop.run_until([&] { return a.user_id() && b.user_id(); }, 5s));
  EXPECT_NE(*a.user_id(), *b.user_id());

  ASSERT_TRUE(a.create_game());
  ASSERT_TRUE(loop.run_until([&] { return a.game().has_value(); }, 5s));
  const std::uint32_t game = a.game()->id;
  EXPECT_EQ(a.join_result(), 0);
  const protocol::codec::Bytes alice_skater{1, 2, 3, 4, 5};
  const protocol::codec::Bytes bob_skater{9, 8, 7};
  a.set_skater(alice_skater);
  a.stream(20, client::Clock::now());

  b.list_lobbies();
  ASSERT_TRUE(loop.run_until([&] { return b.lobbies().has_value(); }, 5s));
  const auto& entries = b.lobbies()->entries;
  const auto listed = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.game_id == game; });
  ASSERT_NE(listed, entries.end()) << "Alice's game is in Bob's lobby list";
  EXPECT_EQ(listed->players, 1);
  EXPECT_EQ(listed->challenge_type, 8);

  b.join(listed->game_id);
  ASSERT_TRUE(loop.run_until([&] { return b.game().has_value() || b.join_result().value_or(0) != 0; }, 5s));
  ASSERT_TRUE(b.game()) << "JoinResult " << int(b.join_result().value_or(255));
  EXPECT_EQ(b.game()->id, game);
  EXPECT_EQ(b.game()->players.size(), 2u);
  EXPECT_NE(b.game()->slot, a.game()->slot);
  b.set_skater(bob_skater);
  b.stream(20, client::Clock::now());

  // Each sees the other's skater, is in the world, and decodes the other's runs.
  ASSERT_TRUE(loop.run_until(
      [&] {
        return a.skaters().contains(*b.user_id()) && b.skaters().contains(*a.user_id()) && a.in_world() &&
               b.in_world() && a.counters().relays_decoded >= 10 && b.counters().relays_decoded >= 10;
      },
      10s))
      << "skaters " << a.skaters().size() << "/" << b.skaters().size() << ", in world " << a.in_world() << "/"
      << b.in_world() << ", decoded " << a.counters().relays_decoded << "/" << b.counters().relays_decoded;
  EXPECT_EQ(a.skaters().at(*b.user_id()), bob_skater);
  EXPECT_EQ(b.skaters().at(*a.user_id()), alice_skater);
  EXPECT_EQ(a.game()->players.size(), 2u) << "Alice saw Bob join";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(a.counters().relays_failed + b.counters().relays_failed, 0u);
  EXPECT_GT(a.frames().runs_with_baselines(), 0u) << "runs coded against frames the server acknowledged";
  EXPECT_GT(b.counters().relays_with_baselines, 0u) << "relays coded against frames Bob acknowledged";
  EXPECT_GT(a.counters().relays_with_baselines, 0u) << "relays coded against frames Alice acknowledged";

  a.chat("hello Bob");
  b.chat("hi Alice!");
  auto has_line = [](const client::Bot& bot, std::uint64_t user, const std::string& text) {
    return std::any_of(bot.chat_lines().begin(), bot.chat_lines().end(),
                       [&](const protocol::ChatLine& l) { return l.user_id == user && l.text == text; });
  };
  ASSERT_TRUE(loop.run_until(
      [&] {
        return has_line(a, *a.user_id(), "hello Bob") && has_line(a, *b.user_id(), "hi Alice!") &&
               has_line(b, *a.user_id(), "hello Bob") && has_line(b, *b.user_id(), "hi Alice!");
      },
      5s));
  EXPECT_EQ(a.chat_lines().size(), 2u);
  EXPECT_EQ(b.chat_lines().size(), 2u);

  // Bob leaves; Alice is told.
  b.leave_game();
  ASSERT_TRUE(loop.run_until([&] { return a.game() && a.game()->players.size() == 1; }, 5s));
  a.disconnect();
  b.disconnect();
  EXPECT_TRUE(a.error() == std::nullopt && b.error() == std::nullopt);
}

TEST(BotProcess, CheckPassesStepByStep) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const BotRun r = run_bot({"check", server.address()}, 60s);
  ASSERT_EQ(r.status, 0) << joined(r.lines) << r.err;
  const std::vector<std::string> steps = {
      "connect: ok, ", "sign in: ok, user ",      "ping: ok, ",       "play now: ok, created game ",
      "skate: ok, ",   "list lobbies: ok, game ", "leave: ok, game ", "disconnect: ok",
      "check: ok"};
  ASSERT_EQ(r.lines.size(), steps.size()) << joined(r.lines);
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_TRUE(r.lines[i].starts_with(steps[i])) << r.lines[i];
  EXPECT_NE(r.lines[1].find(" as tarvo2-check"), std::string::npos) << r.lines[1];
  EXPECT_NE(r.lines[4].find("in the world"), std::string::npos) << r.lines[4];
  // The server saw the same: one sign-in, a game created and closed.
  const std::string log = server.log();
  EXPECT_NE(log.find(" signed in as tarvo2-check ("), std::string::npos) << log;
  EXPECT_NE(log.find("tarvo2-check left game "), std::string::npos) << log;
}

TEST(BotProcess, CheckFailsAgainstAnotherBuild) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const BotRun r = run_bot({"check", server.address(), "--build-key", std::string(64, '7'), "--timeout", "2"}, 30s);
  EXPECT_EQ(r.status, 1) << joined(r.lines);
  ASSERT_EQ(r.lines.size(), 2u) << joined(r.lines);
  EXPECT_EQ(r.lines[0], "connect: failed, rejected with reason 4, the server is of another build");
  EXPECT_EQ(r.lines[1], "check: failed");
}

TEST(BotProcess, CheckFailsWithoutAServer) {
  // Nothing answers on the discard port.
  const BotRun r = run_bot({"check", "127.0.0.1:9", "--timeout", "0.5"}, 30s);
  EXPECT_EQ(r.status, 1) << joined(r.lines);
  EXPECT_EQ(line_of(r, "connect: "), "connect: failed, no answer from 127.0.0.1:9 within 0.5 s");
  EXPECT_EQ(line_of(r, "check: "), "check: failed");
}

TEST(BotProcess, ShortLoadLosesNoRuns) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const BotRun r = run_bot(
      {"load", server.address(), "--bots", "16", "--per-game", "8", "--rate", "20", "--seconds", "3", "--progress", "1",
       "--max-loss", "10"},  // a busy machine may hold a bot thread up; the server must still lose nothing
      90s);
  ASSERT_EQ(r.status, 0) << joined(r.lines) << r.err;
  EXPECT_TRUE(r.lines[0].ends_with(" threads (chosen for about 0.1 processors of bot work, at most 40 % of each; "
                                   "--threads sets it)") ||
              r.lines[0].ends_with(" thread (chosen for about 0.1 processors of bot work, at most 40 % of each; "
                                   "--threads sets it)"))
      << r.lines[0];
  EXPECT_EQ(line_of(r, "set-up: ").substr(0, 38), "set-up: 16 of 16 bots in their games a");
  EXPECT_TRUE(std::regex_match(
      line_of(r, "progress: "),
      std::regex(R"(progress: [0-9.]+ of 3 s: runs sent \d+ of \d+ due, relayed \d+ of \d+ )"
                 R"(expected \([0-9.]+ %, runs in flight included\), 0 bots dropped, )"
                 R"((p99 below [0-9.]+ ms|no relays), busiest thread \d+ % busy( \(the tool is the bottleneck\))?)")))
      << joined(r.lines);

  // Each bot's runs are due every 50 ms from its own point of the first
  // period: 60 each in 3 s.
  EXPECT_EQ(line_of(r, "runs due: "), "runs due: 960 by the schedule (16 bots in their games, 20 a second for 3 s)");
  std::smatch m;
  const std::string sent = line_of(r, "runs sent: ");
  ASSERT_TRUE(std::regex_match(
      sent, m, std::regex(R"(runs sent: (\d+) \([0-9.]+ % of due; (\d+) coded against acknowledged frames\))")))
      << sent;
  const long runs = std::stol(m[1].str());
  EXPECT_GE(runs, 960 * 9 / 10) << "each bot sent its runs";
  EXPECT_LE(runs, 960);
  EXPECT_GE(std::stol(m[2].str()), runs * 9 / 10);

  const std::string relayed = line_of(r, "relayed runs: ");
  ASSERT_TRUE(std::regex_match(
      relayed, m,
      std::regex(
          R"(relayed runs: 6720 due, (\d+) expected, (\d+) received, (\d+) decoded \([0-9.]+ % of due\), )"
          R"(0 ignored, 0 failed, 0 with wrong frames, 0 arrived after their sender or receiver left the game)")))
      << relayed;
  EXPECT_EQ(std::stol(m[1].str()), runs * 7);
  EXPECT_EQ(m[2].str(), m[1].str());
  EXPECT_EQ(m[3].str(), m[1].str());
  const std::string decoded = m[3].str();
  EXPECT_TRUE(line_of(r, "runs lost: ").ends_with(" never sent, 0 sent but not delivered")) << joined(r.lines);
  EXPECT_EQ(line_of(r, "bots dropped: "), "bots dropped: 0");
  EXPECT_TRUE(std::regex_match(
      line_of(r, "bot threads: "),
      std::regex(R"(bot threads: the busiest used \d+ % of a processor and was busy \d+ % of the time.*)")));
  const std::string latency = line_of(r, "relay latency: ");
  ASSERT_TRUE(std::regex_match(
      latency, m, std::regex(R"(relay latency: p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, max ([0-9.]+) ms \((\d+) runs\))")))
      << joined(r.lines);
  EXPECT_EQ(m[4].str(), decoded) << "every decoded run found its send time";
  EXPECT_LE(std::stod(m[1].str()), std::stod(m[2].str()));
  EXPECT_LE(std::stod(m[2].str()), std::stod(m[3].str()));
  const std::string acked = line_of(r, "relayed runs coded against acknowledged frames: ");
  ASSERT_FALSE(acked.empty());
  EXPECT_GE(std::stol(acked.substr(acked.rfind(' ') + 1)), std::stol(decoded) * 8 / 10)
      << "the bots' acknowledgements reach the server";
  EXPECT_TRUE(std::regex_match(line_of(r, "datagrams per second: "),
                               std::regex(R"(datagrams per second: [0-9.]+ to the server, [0-9.]+ from the server)")));
  EXPECT_EQ(r.lines.back(), "load: ok");
}

// A server that stops answering for longer than a game member may stay
// silent (stopped with SIGSTOP, as a saturated server stalls) drops bots
// when it resumes: it reads at most 64 datagrams before it checks for
// inactivity, so with 72 bots some are always dropped. Runs it had relayed
// to them before arrive after their removal. The load must run to its end,
// fail, and say why.
TEST(BotProcess, LoadAgainstAStalledServerFailsAndSaysWhy) {
  Server server;
  ASSERT_GT(server.port(), 0);
  auto p = Process::spawn((fs::path(TARVO2_BIN_DIR) / "tarvo2-bot").string(),
                          {"load", server.address(), "--bots", "72", "--per-game", "8", "--rate", "10", "--seconds",
                           "6", "--progress", "1"});
  ASSERT_TRUE(p);
  // The runs are streaming once the first progress line is out.
  ASSERT_TRUE(p->wait_for_line("progress: ", 60s));
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(2500ms);  // beyond the 2 s a member may stay silent
  ::kill(server.pid(), SIGCONT);

  BotRun r;
  while (auto line = p->read_line(60s)) r.lines.push_back(*line);
  r.status = p->wait(10s);
  r.err = p->read_stderr(1s);
  ASSERT_EQ(r.status, 1) << "exit status 1, not a crash\n" << joined(r.lines) << r.err;
  std::smatch m;
  const std::string dropped = line_of(r, "bots dropped: ");
  ASSERT_TRUE(std::regex_match(dropped, m, std::regex(R"(bots dropped: (\d+))"))) << joined(r.lines);
  const int n = std::stoi(m[1].str());
  EXPECT_GE(n, 8) << joined(r.lines);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_TRUE(r.lines.back().starts_with("load: failed: " + std::to_string(n) + " bots dropped from their games; "))
      << r.lines.back();
  EXPECT_NE(r.lines.back().find(" of the relayed runs due (limit 0.1 %): "), std::string::npos) << r.lines.back();
  EXPECT_NE(line_of(r, "problem: ").find(" lost its game (removed, reason 5)"), std::string::npos) << joined(r.lines);
}

TEST(BotProcess, LoadRefusesOtherThanLoopback) {
  const BotRun r =
      run_bot({"load", "192.0.2.1:32082", "--bots", "2", "--per-game", "2", "--rate", "10", "--seconds", "1"}, 10s);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_NE(r.err.find("loopback"), std::string::npos) << r.err;
}

TEST(BotProcess, CheckPlaysAChallengeThrough) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const BotRun r = run_bot({"check", server.address(), "--challenge"}, 60s);
  ASSERT_EQ(r.status, 0) << joined(r.lines) << r.err;
  EXPECT_TRUE(
      std::regex_match(line_of(r, "challenge start: "), std::regex(R"(challenge start: ok, challenge \d+ loading)")));
  EXPECT_EQ(line_of(r, "challenge play: "), "challenge play: ok, ticks 1, 2 and 3 completed, round finishing");
  EXPECT_EQ(line_of(r, "challenge results: "), "challenge results: ok, one result, as submitted");
  EXPECT_EQ(line_of(r, "challenge end: "), "challenge end: ok, back in the lobby");
  EXPECT_EQ(r.lines.back(), "check: ok");
  const std::string log = server.log();
  EXPECT_NE(log.find(": results"), std::string::npos) << log;
}

// Two players play one challenge together: both load, every tick completes
// only once both reached it, and the results list both as submitted.
TEST(BotProcess, TwoPlayersPlayAChallenge) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const protocol::SocketAddress address = *client::parse_address(server.address());
  auto alice = client::Bot::open(address, settings("Alice", 3));
  auto bob = client::Bot::open(address, settings("Bob", 4));
  ASSERT_TRUE(alice && bob);
  client::Bot& a = **alice;
  client::Bot& b = **bob;
  client::EventLoop loop;
  ASSERT_TRUE(loop.add(a) && loop.add(b));
  a.connect(client::Clock::now());
  b.connect(client::Clock::now());
  ASSERT_TRUE(loop.run_until([&] { return a.connected() && b.connected(); }, 5s));
  a.sign_in();
  b.sign_in();
  ASSERT_TRUE(loop.run_until([&] { return a.user_id() && b.user_id(); }, 5s));

  protocol::PlayNow p;
  p.mode = protocol::PlayNowMode::Custom;
  p.challenge_type = 1;  // needs two players
  p.specific_challenge = true;
  p.challenge_id = 77;
  p.create_new = true;
  p.version = "e2e-1";
  a.play_now(p);
  ASSERT_TRUE(loop.run_until([&] { return a.game().has_value(); }, 5s));
  b.join(a.game()->id);
  ASSERT_TRUE(loop.run_until([&] { return b.game().has_value(); }, 5s));
  EXPECT_EQ(b.game()->attributes.challenge_type, 1);
  for (client::Bot* x : {&a, &b}) {
    x->set_skater({1, 2, 3});
    x->stream(20, client::Clock::now());
  }
  ASSERT_TRUE(loop.run_until([&] { return a.in_world() && b.in_world(); }, 5s));

  protocol::GameResult ra, rb;
  ra.score = 100;
  ra.value = 1.5f;
  rb.score = -3;
  rb.count = 9;
  a.play_challenges(4, ra);
  b.play_challenges(4, rb);
  a.send(protocol::HostCommand{protocol::HostCommand::start, 0});
  ASSERT_TRUE(loop.run_until([&] { return a.challenge().results && b.challenge().results; }, 10s))
      << "stages " << int(a.challenge().stage) << "/" << int(b.challenge().stage) << ", ticks "
      << a.challenge().completed_ticks.size() << "/" << b.challenge().completed_ticks.size();
  for (client::Bot* x : {&a, &b}) {
    const client::ChallengeView& c = x->challenge();
    EXPECT_TRUE(c.participant && c.loaded_sent && c.finished_sent && c.finishing);
    EXPECT_EQ(c.completed_ticks, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    ASSERT_EQ(c.results->stats.size(), 2u);
    EXPECT_EQ(c.results->stats, a.challenge().results->stats) << "everyone gets the same list";
  }
  EXPECT_EQ(a.challenge().number, b.challenge().number);
  const auto& stats = a.challenge().results->stats;
  const auto of = [&](std::uint64_t user) {
    return std::find_if(stats.begin(), stats.end(), [&](const protocol::PlayerStats& s) { return s.user_id == user; });
  };
  ASSERT_NE(of(*a.user_id()), stats.end());
  ASSERT_NE(of(*b.user_id()), stats.end());
  EXPECT_EQ(of(*a.user_id())->result, ra);
  EXPECT_EQ(of(*b.user_id())->result, rb);
  EXPECT_TRUE(b.take<protocol::ResultsFollowUp>());

  // The host ends the results early; both are back in the lobby.
  a.send(protocol::SetNextChallenge{a.game()->attributes});
  ASSERT_TRUE(loop.run_until([&] { return a.game()->phase == 0 && b.game()->phase == 0; }, 5s));
  EXPECT_EQ(b.challenge().stage, protocol::ChallengeState::lobby);
  EXPECT_TRUE(a.game() && b.game()) << "nobody was removed for inactivity during the challenge";
}

TEST(BotProcess, HelpAndBadArguments) {
  const BotRun help = run_bot({"--help"}, 10s);
  EXPECT_EQ(help.status, 0);
  const std::string text = joined(help.lines);
  for (const char* word :
       {"tarvo2-bot check ADDRESS", "tarvo2-bot load ADDRESS --bots N --per-game K --rate R --seconds S",
        "--build-key HEX", "--timeout SECONDS"})
    EXPECT_NE(text.find(word), std::string::npos) << word;

  const std::vector<std::vector<std::string>> bad = {
      {"check"},
      {"fly", "127.0.0.1:1"},
      {"check", "localhost:1"},
      {"check", "127.0.0.1:1", "--build-key", "abc"},
      {"check", "127.0.0.1:1", "--nickname", " x"},
      {"load", "127.0.0.1:1", "--bots", "513"},
      {"load", "127.0.0.1:1", "--per-game", "9"},
      {"load", "127.0.0.1:1", "--rate", "91"},
      {"load", "127.0.0.1:1", "--seconds"},
      {"load", "127.0.0.1:1", "--max-loss", "101"},
      {"load", "127.0.0.1:1", "--progress", "-1"},
  };
  for (const auto& args : bad) {
    const BotRun r = run_bot(args, 10s);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_TRUE(r.lines.empty()) << args.back() << ": nothing runs";
  }
}
