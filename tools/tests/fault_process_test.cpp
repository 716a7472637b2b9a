// Fault injection against the real program on loopback: a lossy,
// duplicating, reordering network; a flood of garbage and forged datagrams
// while clients play; slow HTTP clients holding every panel slot; and ban-list
// saves cut short by SIGKILL. Every run is seeded and bounded in time and
// count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "build_settings.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "endpoint.hpp"
#include "frame_history.hpp"
#include "json.hpp"
#include "messages.hpp"
#include "server_process.hpp"
#include "sockaddr.hpp"
#include "udp_proxy.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvo2;
using client::UdpClient;
using tarvo2::harness::Process;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// The program in a folder of its own
// ---------------------------------------------------------------------------

struct ServerFolder : tarvo2::harness::ServerFolder {
  ServerFolder() : tarvo2::harness::ServerFolder(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-fault-test") {}
};

protocol::crypto::Build build() { return tarvo2::harness::this_build(); }

// Starts the program on 127.0.0.1:0; the game port, or 0.
int start(Process& p) {
  auto listening = tarvo2::harness::wait_listening(p, 20s);
  return listening ? listening->port : 0;
}

protocol::SocketAddress loopback(int port) { return tarvo2::harness::loopback(static_cast<std::uint16_t>(port)); }

int free_tcp_port() { return tarvo2::harness::free_tcp_port(); }

// ---------------------------------------------------------------------------
// Players in one game, driven together from the test's thread
// ---------------------------------------------------------------------------

struct Player {
  explicit Player(UdpClient u) : udp(std::move(u)) {}
  UdpClient udp;
  std::string name;
  std::uint64_t user = 0;
  bool in_game = false;
  Clock::time_point next_keep_alive{};
  std::uint32_t next_tick = 1000;
  std::vector<protocol::ChatLine> chat;  // every line received, in order
  std::uint64_t pings = 0, pongs = 0;
  bool removed = false;
};

protocol::FrameRun frame_run(std::uint32_t tick) {
  protocol::frames::QuantFrame f;
  f.tick = tick;
  f.rotation = {32768, 0, 0, 0};
  f.position = {static_cast<std::int32_t>(tick), 0, 0};
  auto coded =
      protocol::frames::encode(std::span<const protocol::frames::QuantFrame>(&f, 1), protocol::frames::Baselines{});
  protocol::FrameRun run;
  if (!coded) return run;
  run.first_tick = coded->first_tick;
  run.count = coded->count;
  run.baselines = coded->baselines;
  run.payload = coded->payload;
  return run;
}

class Table {
 public:
  std::vector<std::unique_ptr<Player>> players;

  // Receives and sends for every player; keeps the in-game ones alive and
  // files chat lines, pongs and removals.
  void pump() {
    const auto now = Clock::now();
    for (auto& p : players) {
      if (p->in_game && now >= p->next_keep_alive) {
        p->udp.send(protocol::KeepAlive{}, false);
        p->next_keep_alive = now + 200ms;
      }
      p->udp.pump();
      auto& c = p->udp.client();
      for (auto& line : c.take<protocol::ChatLine>()) p->chat.push_back(line);
      p->pongs += c.take<protocol::Pong>().size();
      if (!c.take<protocol::Removed>().empty()) p->removed = true;
    }
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
      pump();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  void run_for(std::chrono::milliseconds duration) {
    run_until([] { return false; }, duration);
  }

  // Connects and signs in `count` players, puts them in one free-skating
  // game and brings each into the world (a skater and acknowledged frames).
  testing::AssertionResult seat(int count, protocol::SocketAddress via) {
    for (int i = 0; i < count; ++i) {
      auto udp = UdpClient::open(via, build());
      if (!udp) return testing::AssertionFailure() << "no socket";
      auto p = std::make_unique<Player>(std::move(*udp));
      p->name = "skater" + std::to_string(i);
      players.push_back(std::move(p));
    }
    for (auto& p : players) {
      if (!connect(*p)) return testing::AssertionFailure() << p->name << " could not connect";
      p->udp.send(protocol::SignIn{p->name, "1.0"});
    }
    if (!run_until([&] { return all([](Player& p) { return p.udp.client().has<protocol::SignedIn>(); }); }, 20s))
      return testing::AssertionFailure() << "not every player signed in";
    for (auto& p : players) p->user = p->udp.client().take<protocol::SignedIn>().front().user_id;

    protocol::PlayNow create;
    create.mode = protocol::PlayNowMode::Freeskate;
    create.challenge_type = 8;
    create.create_new = true;
    create.fallback_challenge_id = 0x7476326672656531ull;
    create.version = "1.0";
    players[0]->udp.send(create);
    if (!run_until([&] { return players[0]->udp.client().has<protocol::Joined>(); }, 20s))
      return testing::AssertionFailure() << "the host got no game";
    game_ = players[0]->udp.client().take<protocol::Joined>().front().game_id;
    players[0]->in_game = true;
    for (std::size_t i = 1; i < players.size(); ++i) {
      players[i]->udp.send(protocol::JoinLobby{game_});
      if (!run_until([&] { return players[i]->udp.client().has<protocol::Joined>(); }, 20s))
        return testing::AssertionFailure() << players[i]->name << " could not join";
      players[i]->udp.client().take<protocol::Joined>();
      players[i]->in_game = true;
    }
    for (auto& p : players) p->udp.send(protocol::SetSkater{protocol::codec::Bytes(32, 7)});
    // Frame runs until the server has acknowledged one and says so.
    auto next_run = Clock::now();
    const bool in_world = run_until(
        [&] {
          if (Clock::now() >= next_run) {
            for (auto& p : players)
              if (!p->udp.client().has<protocol::InWorld>()) p->udp.send(frame_run(p->next_tick++), false);
            next_run = Clock::now() + 50ms;
          }
          return all([](Player& p) { return p.udp.client().has<protocol::InWorld>(); });
        },
        20s);
    if (!in_world) return testing::AssertionFailure() << "not every player came into the world";
    for (auto& p : players) p->udp.client().take<protocol::InWorld>();
    return testing::AssertionSuccess();
  }

  bool all(const std::function<bool(Player&)>& f) {
    for (auto& p : players)
      if (!f(*p)) return false;
    return true;
  }

  // Every player has received `expected` chat lines.
  bool heard(std::size_t expected) {
    return all([&](Player& p) { return p.chat.size() >= expected; });
  }

 private:
  bool connect(Player& p) {
    // Connect resends every 250 ms while the other players wait; they are
    // not signed in yet, so nothing of theirs can time out.
    return p.udp.connect(20s);
  }

  std::uint32_t game_ = 0;
};

// Each receiver got every line of every sender exactly once, in the order
// sent; `sent[user]` lists a sender's lines.
void expect_chat_complete(const Table& table, const std::map<std::uint64_t, std::vector<std::string>>& sent) {
  for (const auto& p : table.players) {
    std::map<std::uint64_t, std::vector<std::string>> got;
    for (const auto& line : p->chat) got[line.user_id].push_back(line.text);
    EXPECT_EQ(got, sent) << p->name << " did not hear every line once and in order";
  }
}

std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// A bad network: 20 % loss, 5 % duplicates, reordering within 50 ms, and
// 5 % of the datagrams with a byte flipped in their sealed part
// ---------------------------------------------------------------------------

TEST(FaultProcess, SessionsSurviveALossyReorderingNetworkAndChatArrivesOnceInOrder) {
  ServerFolder folder;
  auto server = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(server);
  const int port = start(*server);
  ASSERT_GT(port, 0);

  harness::UdpProxy::Settings bad;
  bad.seed = 20261217;
  bad.loss = 0.20;
  bad.duplicate = 0.05;
  bad.max_delay = 50ms;
  bad.corrupt = 0.05;
  auto proxy = harness::UdpProxy::start(loopback(port), bad);
  ASSERT_TRUE(proxy);

  Table table;
  ASSERT_TRUE(table.seat(3, proxy->address()));

  // Two rounds of five lines per player (the game takes five lines per
  // player in ten seconds), each round sent in one burst so that its pieces
  // travel together and can overtake one another.
  std::map<std::uint64_t, std::vector<std::string>> sent;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) table.run_for(10500ms);
    for (auto& p : table.players)
      for (int i = 0; i < 5; ++i) {
        std::string text = p->name + " round " + std::to_string(round) + " line " + std::to_string(i);
        ASSERT_TRUE(p->udp.send(protocol::Chat{text}));
        sent[p->user].push_back(text);
      }
    const std::size_t expected = table.players.size() * 5 * (round + 1);
    ASSERT_TRUE(table.run_until([&] { return table.heard(expected); }, 30s)) << "round " << round;
  }
  // Duplicates and resends after the last line must not add anything.
  table.run_for(500ms);
  expect_chat_complete(table, sent);
  for (auto& p : table.players) {
    EXPECT_TRUE(p->udp.client().connected()) << p->name;
    EXPECT_FALSE(p->removed) << p->name;
  }
  const auto counts = proxy->counts();
  std::printf("proxy: %llu received, %llu dropped, %llu duplicated, %llu corrupted\n",
              (unsigned long long)counts.received, (unsigned long long)counts.dropped,
              (unsigned long long)counts.duplicated, (unsigned long long)counts.corrupted);
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_GT(counts.duplicated, 0u);
  EXPECT_GT(counts.corrupted, 0u);

  // The server took each line once, however often its datagrams came.
  const std::string log = server->read_stdout(1s);
  for (const auto& [user, lines] : sent)
    for (const auto& text : lines) EXPECT_EQ(count_lines(log, ": " + text + "\n"), 1u) << text;
  EXPECT_EQ(count_lines(log, "closed (reason"), 0u) << log;
}

// ---------------------------------------------------------------------------
// A flood of garbage and forged datagrams from many source ports
// ---------------------------------------------------------------------------

namespace {

// Sends hostile datagrams at the server from `sockets` source ports on two
// loopback addresses until stopped or `limit` datagrams went out.
class Flood {
 public:
  Flood(protocol::SocketAddress server, std::vector<std::uint32_t> ids, std::uint64_t seed, std::size_t limit)
      : server_(server), ids_(std::move(ids)), random_(seed), limit_(limit) {
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(i % 2 ? 0x7F000002 : 0x7F000001);  // 127.0.0.2 and 127.0.0.1
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        fds_.push_back(fd);
      else if (fd >= 0)
        ::close(fd);
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Flood() {
    thread_.request_stop();
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t sent() const { return sent_.load(); }
  std::size_t sockets() const { return fds_.size(); }

 private:
  protocol::codec::Bytes garbage() {
    auto byte = [&] { return static_cast<std::uint8_t>(random_()); };
    auto bytes = [&](std::size_t n) {
      protocol::codec::Bytes b(n);
      for (auto& x : b) x = byte();
      return b;
    };
    auto header = [&](std::uint8_t version, std::uint8_t kind) {
      return protocol::codec::Bytes{protocol::transport::magic0, protocol::transport::magic1, version, kind};
    };
    auto append = [](protocol::codec::Bytes a, const protocol::codec::Bytes& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    auto id = [&] {
      const std::uint32_t v =
          random_() % 4 == 0 ? static_cast<std::uint32_t>(random_() % 64) : ids_[random_() % ids_.size()];
      return protocol::codec::Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    switch (random_() % 9) {
      case 0: return bytes(random_() % 4);  // too short for a header
      case 1: {                             // wrong magic
        protocol::codec::Bytes b = bytes(4 + random_() % 200);
        b[0] = static_cast<std::uint8_t>(protocol::transport::magic0 ^ (1 + random_() % 255));
        return b;
      }
      case 2: return append(header(14, 0), bytes(random_() % 80));                  // another version
      case 3: return append(header(15, 0), bytes(56 + random_() % 40));             // Connect, bad proof
      case 4: return append(header(15, 0), bytes(random_() % 56));                  // short Connect
      case 5: return append(append(header(15, 3), id()), bytes(random_() % 1300));  // forged Data
      case 6: return append(append(header(15, 4), id()), bytes(random_() % 40));    // forged Disconnect
      case 7: return append(header(15, static_cast<std::uint8_t>(1 + random_() % 255)), bytes(random_() % 64));
      default: return bytes(random_() % 1500);  // noise
    }
  }

  void run(std::stop_token stop) {
    sockaddr_storage ss{};
    const socklen_t len = tarvo2::protocol::to_sockaddr(server_, ss);
    while (!stop.stop_requested() && sent_ < limit_) {
      // About 20000 datagrams a second, spread over every source port.
      for (int i = 0; i < 20 && sent_ < limit_; ++i) {
        const protocol::codec::Bytes d = garbage();
        const int fd = fds_[random_() % fds_.size()];
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
        ++sent_;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  protocol::SocketAddress server_;
  std::vector<std::uint32_t> ids_;
  std::mt19937_64 random_;
  std::size_t limit_;
  std::vector<int> fds_;
  std::atomic<std::size_t> sent_{0};
  std::jthread thread_;
};

}  // namespace

TEST(FaultProcess, PlayersAreServedThroughAFloodOfGarbageAndForgedDatagrams) {
  ServerFolder folder;
  auto server = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(server);
  const int port = start(*server);
  ASSERT_GT(port, 0);

  Table table;
  ASSERT_TRUE(table.seat(3, loopback(port)));
  std::vector<std::uint32_t> ids;
  for (auto& p : table.players) ids.push_back(p->udp.client().id);

  std::map<std::uint64_t, std::vector<std::string>> sent;
  {
    Flood flood(loopback(port), ids, 1217, 60000);
    ASSERT_GE(flood.sockets(), 32u);
    const auto start_at = Clock::now();
    auto next_ping = start_at;
    int line = 0;
    auto next_line = start_at + 200ms;
    // Three seconds of play under the flood: pings ten times a second, a
    // chat line from everyone every 600 ms (five in all).
    table.run_until(
        [&] {
          const auto now = Clock::now();
          if (now >= next_ping) {
            for (auto& p : table.players) {
              p->udp.send(protocol::Ping{++p->pings}, false);
            }
            next_ping = now + 100ms;
          }
          if (line < 5 && now >= next_line) {
            for (auto& p : table.players) {
              std::string text = p->name + " under fire " + std::to_string(line);
              p->udp.send(protocol::Chat{text});
              sent[p->user].push_back(text);
            }
            ++line;
            next_line = now + 600ms;
          }
          return now - start_at >= 3s;
        },
        10s);
    EXPECT_GT(flood.sent(), 10000u);
    std::printf("flood: %zu datagrams\n", flood.sent());
  }
  ASSERT_TRUE(table.run_until([&] { return table.heard(table.players.size() * 5); }, 20s));
  table.run_for(300ms);
  expect_chat_complete(table, sent);
  for (auto& p : table.players) {
    EXPECT_TRUE(p->udp.client().connected()) << p->name;
    EXPECT_FALSE(p->removed) << p->name << " was kicked during the flood";
    std::printf("%s: %llu pings %llu pongs\n", p->name.c_str(), (unsigned long long)p->pings,
                (unsigned long long)p->pongs);
    EXPECT_GE(p->pongs * 4, p->pings) << p->name << ": too few pings answered";
  }
  // The server still takes new players.
  auto late = UdpClient::open(loopback(port), build());
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->connect(10s));
  EXPECT_TRUE(late->sign_in("late", "1.0", 10s));
  const std::string log = server->read_stdout(1s);
  EXPECT_EQ(count_lines(log, "closed (reason"), 0u) << log;
  EXPECT_EQ(server->wait(0ms), std::nullopt) << "the server is still running";
}

// ---------------------------------------------------------------------------
// Slow HTTP clients
// ---------------------------------------------------------------------------

namespace {

int tcp_connect(int port, const char* source) {
  return tarvo2::harness::tcp_connect(static_cast<std::uint16_t>(port), source);
}

// Writes `request` and reads until the server closes; empty when the server
// closed without a word (or nothing came within 5 s).
std::string http_exchange(int port, const std::string& request) {
  return tarvo2::harness::http_exchange(static_cast<std::uint16_t>(port), request);
}

std::string get(int port, const std::string& path) {
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

}  // namespace

TEST(FaultProcess, SlowClientsHoldNoPanelPlaceAndAreClosedOnceTheirHeaderIsLate) {
  ServerFolder folder;
  const int http = free_tcp_port();
  folder.write("server-config.json", "{\"moderation_panel_port\": " + std::to_string(http) + "}");
  auto server = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(server);
  ASSERT_GT(start(*server), 0);
  ASSERT_TRUE(server->wait_for_line("server stats on http://", 10s));
  ASSERT_TRUE(get(http, "/serverstats").starts_with("HTTP/1.1 200 OK\r\n"));

  // Clients that send a request a byte at a time.
  const std::string slow_request = "GET /serverstats HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  auto open_slow = [&](std::vector<int>& slow, const char* source) {
    int s = tcp_connect(http, source);
    ASSERT_GE(s, 0) << source;
    ASSERT_EQ(::send(s, slow_request.data(), 1, MSG_NOSIGNAL), 1);
    slow.push_back(s);
  };
  auto closed_by_server = [](int s) {
    if (s < 0) return true;
    char c;
    const ssize_t n = ::recv(s, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  auto served = [&] { return get(http, "/serverstats").starts_with("HTTP/1.1 200 OK\r\n"); };

  // One address opens eight, as many as one client may have unfinished:
  // others are served meanwhile, and a ninth makes the oldest give way.
  {
    std::vector<int> slow;
    for (int i = 0; i < 8; ++i) open_slow(slow, "127.0.0.6");
    EXPECT_TRUE(served());
    open_slow(slow, "127.0.0.6");
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && !closed_by_server(slow.front())) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed_by_server(slow.front())) << "the oldest gave way";
    for (int s : slow) ::close(s);
  }

  // Sixteen from eight addresses keep trickling, a byte every half second:
  // the panel serves others throughout, and closes each of them unanswered
  // once its header is late.
  {
    std::vector<int> slow;
    for (int a = 2; a < 10; ++a) {
      const std::string source = "127.0.0." + std::to_string(a);
      open_slow(slow, source.c_str());
      open_slow(slow, source.c_str());
    }
    std::vector<bool> closed(slow.size(), false);
    const auto end = Clock::now() + 30s;
    std::size_t next = 1;
    int unserved = 0;
    while (Clock::now() < end && std::count(closed.begin(), closed.end(), false) > 0) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (closed[i]) continue;
        if (::send(slow[i], slow_request.data() + next % slow_request.size(), 1, MSG_NOSIGNAL) != 1) {
          closed[i] = true;
          continue;
        }
        char c;
        const ssize_t n = ::recv(slow[i], &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) closed[i] = true;  // closed without an answer
        EXPECT_NE(n, 1) << "a half-sent request got an answer";
      }
      ++next;
      if (!served()) ++unserved;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 16) << "the server closed every slow request";
    EXPECT_EQ(unserved, 0);
    for (int s : slow) ::close(s);
  }
  EXPECT_EQ(server->wait(0ms), std::nullopt) << "the server is still running";
}

// ---------------------------------------------------------------------------
// Ban-list saves cut short by SIGKILL
// ---------------------------------------------------------------------------

namespace {

// The exact text a ban list file holds for `entries` (in address order).
std::string ban_file(const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.empty()) return "{}\n";
  std::string text = "{\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += "  " + text::json::quote(entries[i].first) + ": " + text::json::quote(entries[i].second);
    text += i + 1 < entries.size() ? ",\n" : "\n";
  }
  return text + "}\n";
}

}  // namespace

TEST(FaultProcess, BanListSavesCutShortByAKillLeaveTheOldOrTheNewList) {
  ServerFolder folder;
  const std::string key = "fault-test-key-0123456789";
  folder.write("moderation-key.txt", key + "\n");
  // 240 bans, 10.0.0.0 to 10.0.0.239 (in address order), named after their
  // place; each lift saves the list anew.
  std::vector<std::pair<std::string, std::string>> all;
  for (int i = 0; i < 240; ++i)
    all.emplace_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "n" + std::to_string(i));
  folder.write("ip-bans.json", ban_file(all));

  std::mt19937_64 random(1412);
  std::vector<std::pair<std::string, std::string>> current = all;
  int kills = 0, lifted_total = 0;
  for (int round = 0; round < 12 && current.size() > 20; ++round) {
    const int http = free_tcp_port();
    folder.write("server-config.json", "{\"moderation_panel_port\": " + std::to_string(http) + "}");
    auto server = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
    ASSERT_TRUE(server);
    ASSERT_GT(start(*server), 0);
    ASSERT_TRUE(server->wait_for_line("server stats on http://", 10s)) << "round " << round;

    // The page lists each ban with a reference; names find their addresses.
    const std::string page = get(http, "/moderationpanel?key=" + key);
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
    static const std::regex row(
        R"re(name="ban" value="ip\|([0-9a-f]{24})"></td><td><label for="b\d+">IP ban</label></td><td>(n\d+)</td>)re");
    std::map<std::string, std::string> reference;  // name -> reference
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
      reference[(*it)[2].str()] = (*it)[1].str();
    ASSERT_EQ(reference.size(), current.size()) << "round " << round;

    // Lift five bans a form, in the list's order, from another thread, and
    // kill the server at a random moment while the forms go in.
    std::vector<std::string> order;  // names, in the order they are lifted
    for (const auto& [address, name] : current) order.push_back(name);
    std::atomic<bool> stop{false};
    std::thread lifter([&] {
      // At most eight forms a round, so that the list lasts several rounds.
      for (std::size_t at = 0; at + 5 <= order.size() && at < 40 && !stop; at += 5) {
        std::string body = "action=lift";
        for (std::size_t i = at; i < at + 5; ++i) body += "&ban=ip%7C" + reference[order[i]];
        const std::string r = http_exchange(http, "POST /moderationpanel?key=" + key + " HTTP/1.1\r\nContent-Length: " +
                                                      std::to_string(body.size()) + "\r\n\r\n" + body);
        if (!r.starts_with("HTTP/1.1 303 ")) break;  // the server is gone
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 120));
    ::kill(server->pid(), SIGKILL);
    stop = true;
    lifter.join();
    EXPECT_EQ(server->wait(10s), -SIGKILL);
    ++kills;

    // The file is the list less some first part of the lifting order, and
    // exactly as the server writes it.
    const auto text = folder.read("ip-bans.json");
    ASSERT_TRUE(text) << "round " << round;
    bool matched = false;
    for (std::size_t lifted = 0; lifted <= order.size() && !matched; ++lifted) {
      std::set<std::string> gone(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(lifted));
      std::vector<std::pair<std::string, std::string>> left;
      for (const auto& e : current)
        if (!gone.count(e.second)) left.push_back(e);
      if (*text == ban_file(left)) {
        matched = true;
        lifted_total += static_cast<int>(lifted);
        std::printf("round %d: killed after %zu of %zu lifts\n", round, lifted, order.size());
        current = std::move(left);
      }
    }
    ASSERT_TRUE(matched) << "round " << round << ": the file is neither the old nor a new complete list:\n"
                         << text->substr(0, 2000);
  }
  EXPECT_GE(kills, 3);
  EXPECT_GT(lifted_total, 0) << "no save happened before a kill";
}
