// End-to-end tests of the real program: each starts build/bin/tarvo2-server
// from a copy in a fresh server folder, so its files are the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "build_settings.hpp"
#include "client.hpp"
#include "endpoint.hpp"
#include "private_network.hpp"
#include "server_process.hpp"
#include "sockaddr.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvo2::harness;

namespace {

struct Folder : ServerFolder {
  Folder() : ServerFolder(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-server-test") {}
};

// The game port of the listening line, after checking it names this build.
int start(Process& p) {
  // Gives -1 when no listening line arrives within 10 s, so the callers' ASSERT_GT stops the test.
  auto listening = wait_listening(p, 10s);
  if (!listening) return -1;
  EXPECT_EQ(listening->build_id, this_build().id());
  return listening->port;
}

}  // namespace

TEST(ServerProcess, ListensOnEphemeralPortAndLogsStartUp) {
  Folder folder;
  // Port 0 lets the system choose a free port; the real one comes from the listening line.
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(p);
  int port = start(*p);
  ASSERT_GT(port, 0);
  // The start-up lines that follow, in order.
  auto words = p->read_line(5s);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, "word list " + (folder.dir() / "badwords.txt").string() +
                        ": no words, so nicknames and chat are not filtered until it has some");
  EXPECT_EQ(p->read_line(5s).value_or(""), (folder.dir() / "chat-shadowbans.json").string() + ": no bans");
  EXPECT_EQ(p->read_line(5s).value_or(""), (folder.dir() / "ip-bans.json").string() + ": no bans");
  EXPECT_EQ(p->read_line(5s).value_or(""), "moderation panel and server stats: off, as " +
                                               (folder.dir() / "server-config.json").string() +
                                               " names no moderation_panel_port");
  // A program built without a build key says so last: it refuses every
  // client of a real build.
  const bool keyless = this_build().key() == tarvo2::protocol::crypto::Build().key();
  // A keyed build prints no warning; the short wait lets an unexpected line still be caught, and
  // value_or turns "no line" into an empty string.
  EXPECT_EQ(p->read_line(keyless ? 5s : 200ms).value_or(""),
            keyless ? "warning: this program was built without a build key (TARVO2_BUILD_KEY), so only game "
                      "clients built without one can connect"
                    : "");
  // The port is really bound: binding it again fails.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

TEST(ServerProcess, PortInUseFailsWithStatusOne) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 reserves a free port, and getsockname then reads which port it was, so the
  // server is started on a port known to be taken.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  Folder folder;
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait(10s), 1);
  // Start-up fails before anything is logged, and the error goes to standard error alone.
  EXPECT_EQ(p->read_stdout(1s), "") << "nothing on standard output before the failure";
  EXPECT_EQ(p->read_stderr(1s), "dedicated server failed: Address already in use\n");
  ::close(s);
}

TEST(ServerProcess, BadAddressPrintsUsage) {
  Folder folder;
  // A host name, a port above 65535 and a bracketed address without a port are all rejected, and
  // --verbose before them does not change that.
  for (const char* arg : {"localhost:32082", ":65536", "[::1]"}) {
    auto p = Process::spawn(folder.program().string(), {"--verbose", arg});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(10s), 1) << arg;
    EXPECT_EQ(p->read_stderr(1s), "usage: tarvo2-server [ip:port | ip | :port]\n") << arg;
  }
}

TEST(ServerProcess, UpdateWithoutSettingsSaysSoAndNeverBinds) {
  // Runs only when a build lacks the update key or the repository; with both set the switch would
  // do something else.
  if (!tarvo2::build_settings::update_key.empty() && !tarvo2::build_settings::release_repository.empty())
    GTEST_SKIP() << "this build has update settings";
  Folder folder;
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0", "--update"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_EQ(p->read_stderr(1s),
            "this build does not update: only a release build that names its repository does "
            "(docs/release/auto-update.md)\n");
  EXPECT_EQ(p->read_stdout(1s), "");
}

TEST(ServerProcess, BrokenSettingsFileLeavesThePanelOff) {
  Folder folder;
  // Valid JSON that is not an object is enough to turn both the panel and the stats off.
  folder.write("server-config.json", "[1, 2]");
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(p);
  ASSERT_GT(start(*p), 0);
  auto line = p->wait_for_line("moderation panel", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "moderation panel and server stats: off, as " + (folder.dir() / "server-config.json").string() +
                       " does not read as a JSON object");
}

TEST(ServerProcess, PanelWithoutKeyServesOnlyTheStats) {
  Folder folder;
  std::uint16_t port = free_tcp_port();
  // The port is given as a padded string, which panel_port accepts.
  folder.write("server-config.json", "{\"moderation_panel_port\": \" " + std::to_string(port) + " \"}");
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(p);
  ASSERT_GT(start(*p), 0);
  auto off = p->wait_for_line("moderation panel", 5s);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, "moderation panel: off, as " + (folder.dir() / "moderation-key.txt").string() +
                      " could not be read: No such file or directory");
  EXPECT_EQ(p->read_line(5s).value_or(""), "server stats on http://127.0.0.1:" + std::to_string(port) + "/serverstats");

  std::string stats = http_get(port, "/serverstats");
  EXPECT_TRUE(stats.starts_with("HTTP/1.1 200 OK\r\n")) << stats;
  EXPECT_TRUE(stats.ends_with("\r\n\r\n{\n  \"players_online\": 0,\n  \"public_games\": []\n}\n")) << stats;
  // Without a key file only /serverstats is served; the panel path answers 404 even for a
  // well-formed key.
  std::string panel = http_get(port, "/moderationpanel?key=0123456789abcdef");
  EXPECT_TRUE(panel.starts_with("HTTP/1.1 404 ")) << panel;
}

TEST(ServerProcess, PanelWithKeyAnnouncesItWithoutTheKey) {
  Folder folder;
  std::uint16_t port = free_tcp_port();
  folder.write("server-config.json", "{\"moderation_panel_port\": " + std::to_string(port) + "}");
  const std::string key = "Secret-Key_0123456789.~";
  folder.write("moderation-key.txt", key + "\n");
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(p);
  ASSERT_GT(start(*p), 0);
  auto line = p->wait_for_line("moderation panel", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "moderation panel on http://127.0.0.1:" + std::to_string(port) +
                       "/moderationpanel?key=<the key in moderation-key.txt>");
  EXPECT_EQ(p->read_line(5s).value_or(""), "server stats on http://127.0.0.1:" + std::to_string(port) + "/serverstats");
  std::string page = http_get(port, "/moderationpanel?key=" + key);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
  EXPECT_NE(page.find("<form"), std::string::npos);
  p->kill();
  // The process is killed first so that its whole log can be read and searched for the key.
  EXPECT_EQ(p->read_stdout(1s).find(key), std::string::npos) << "the log never shows the key";
}

TEST(ServerProcess, ModeratorsAreAddedAndRemovedByTheirSwitches) {
  Folder folder;
  auto add = Process::spawn(folder.program().string(), {"--add-moderator", "ana"});
  ASSERT_TRUE(add);
  const std::string said = add->read_stdout(10s);
  ASSERT_EQ(add->wait(10s), 0) << said;
  // The key is the last line, and only its hash is in the file.
  const std::string key = said.substr(said.rfind('\n', said.size() - 2) + 1, 40);
  std::ifstream file(folder.dir() / "moderators.json");
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The stored value is an argon2id hash, and the clear key must not appear in the file.
  EXPECT_NE(stored.find("\"ana\": \"$argon2id$"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(key), std::string::npos);

  auto again = Process::spawn(folder.program().string(), {"--add-moderator", "ana"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_stderr(10s), "--add-moderator: ana is a moderator already\n");
  EXPECT_EQ(again->wait(10s), 1);
  auto nameless = Process::spawn(folder.program().string(), {"--remove-moderator"});
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->read_stderr(10s), "usage: --remove-moderator NAME\n");
  EXPECT_EQ(nameless->wait(10s), 1);

  // Without moderation-key.txt, ana alone can sign in.
  std::uint16_t port = free_tcp_port();
  folder.write("server-config.json", "{\"moderation_panel_port\": " + std::to_string(port) + "}");
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  ASSERT_TRUE(p);
  ASSERT_GT(start(*p), 0);
  auto line = p->wait_for_line("moderation panel on", 5s);
  ASSERT_TRUE(line);
  // The printed key signs in as ana while no moderation-key.txt exists.
  std::string page = http_get(port, "/moderationpanel?key=" + key);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
  EXPECT_NE(page.find("Signed in as ana "), std::string::npos);

  auto remove = Process::spawn(folder.program().string(), {"--remove-moderator", "ana"});
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->wait(10s), 0);
  // The server is still running when ana is removed, yet the same key now gets 404.
  page = http_get(port, "/moderationpanel?key=" + key);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 404 ")) << page.substr(0, 200);
  p->kill();
  EXPECT_EQ(p->read_stdout(1s).find(key), std::string::npos) << "the log never shows the key";
}

namespace {

// Connects to the server, each from a socket of its own kept open until the
// end, so that no port is used twice.
class Connector {
 public:
  // The order of the names must match the array in PrintTo, which indexes by this value.
  enum class Answer { accept, refused, none, broken };

  explicit Connector(const tarvo2::protocol::SocketAddress& server) : server_(server) {}
  ~Connector() {
    for (int fd : sockets_) ::close(fd);
  }

  // A fresh client's Connect from `from`, followed by a Connect of another
  // protocol version: that one is always answered (Reject reason 1), and
  // the server answers in order, so whatever arrives before it is the
  // answer to the first, and nothing means the first was dropped.
  Answer connect_from(const tarvo2::protocol::IpAddress& from) {
    // An IPv6 socket, bound to the host address given, so that every Connect leaves from a port of
    // its own.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Answer::broken;
    sockets_.push_back(fd);
    sockaddr_storage ss{};
    socklen_t len = tarvo2::protocol::to_sockaddr(tarvo2::protocol::SocketAddress{from, 0}, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Answer::broken;
    std::optional<tarvo2::client::Client> client = tarvo2::client::Client::create(this_build());
    if (!client) return Answer::broken;
    tarvo2::protocol::codec::Bytes old_version = client->connect_datagram();
    // Changes the third byte of the datagram to the previous protocol version, which makes the
    // second Connect one the server always rejects.
    old_version[2] = tarvo2::protocol::transport::protocol_version - 1;
    len = tarvo2::protocol::to_sockaddr(server_, ss);
    for (const tarvo2::protocol::codec::Bytes& d : {client->connect_datagram(), old_version})
      if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) != static_cast<ssize_t>(d.size()))
        return Answer::broken;
    std::optional<Answer> answer;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 10 s limit only guards against a hang; a timeout or a poll error both count as broken.
      if (::poll(&p, 1, 10000) != 1) return Answer::broken;  // the server should answer at once
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return Answer::broken;
      const tarvo2::protocol::codec::ByteView d(buf, static_cast<std::size_t>(n));
      if (const auto reject = tarvo2::protocol::transport::parse_reject(d); reject && reject->reason == 1) {
        // An accepted client proves its return path, with the keep-alive a
        // quiet client sends 250 ms after the Accept, so that its
        // connection counts.
        if (answer == Answer::accept) {
          for (const tarvo2::protocol::codec::Bytes& k :
               client->poll(std::chrono::steady_clock::now() + tarvo2::protocol::transport::keep_alive_interval))
            if (::sendto(fd, k.data(), k.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) !=
                static_cast<ssize_t>(k.size()))
              return Answer::broken;
        }
        return answer.value_or(Answer::none);
      }
      // A second reply before the reason-1 Reject means the first Connect got more than one
      // answer.
      if (answer) return Answer::broken;
      if (tarvo2::protocol::transport::parse_accept(d)) {
        client->receive(d, std::chrono::steady_clock::now());
        answer = Answer::accept;
      } else if (const auto refused = tarvo2::protocol::transport::parse_reject(d); refused && refused->reason == 2) {
        answer = Answer::refused;
      } else {
        return Answer::broken;
      }
    }
  }

 private:
  tarvo2::protocol::SocketAddress server_;
  std::vector<int> sockets_;
};

// Lets GoogleTest print an Answer by name in failure messages.
void PrintTo(Connector::Answer a, std::ostream* os) {
  static const char* const names[] = {"an Accept", "a Reject for too many connections", "no answer", "a failure"};
  *os << names[static_cast<int>(a)];
}

}  // namespace

TEST(ServerProcess, TwoHostsOfOneIpv6Slash64ShareOneConnectBudgetAndOneSetOfEightConnections) {
  using tarvo2::protocol::IpAddress;
  using Answer = Connector::Answer;
  const IpAddress server_ip = *IpAddress::parse("fd00:7a:1:2::1");
  const IpAddress a = *IpAddress::parse("fd00:7a:1:2::a");
  // a and b share their first 64 bits, fd00:7a:1:2, with the server, so they fall into one /64.
  const IpAddress b = *IpAddress::parse("fd00:7a:1:2:b::b");
  auto network = PrivateNetwork::enter({server_ip, a, b});
  // The test needs a private network with these addresses, and it is skipped when one cannot be
  // set up.
  if (!network) GTEST_SKIP() << network.error();

  Folder folder;
  auto p = Process::spawn(folder.program().string(), {"[fd00:7a:1:2::1]:0"});
  ASSERT_TRUE(p);
  const int port = start(*p);
  ASSERT_GT(port, 0);
  Connector connector(tarvo2::protocol::SocketAddress{server_ip, static_cast<std::uint16_t>(port)});

  // Eight connections between the two, not eight each.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(connector.connect_from(a), Answer::accept);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(connector.connect_from(b), Answer::accept);
  EXPECT_EQ(connector.connect_from(b), Answer::refused);
  EXPECT_EQ(connector.connect_from(a), Answer::refused);

  // One Connect budget between the two: once a's runs out, b's is out too.
  // b has used 5 of the 16 a host may take at once; had it a budget of its
  // own, its next 11 would all be answered (more, as budgets refill).
  Answer last = Answer::accept;
  // Sends from a until a Connect goes unanswered, at most 64 times; a refused answer still counts
  // as answered.
  for (int i = 0; i < 64 && last != Answer::none; ++i) {
    last = connector.connect_from(a);
    ASSERT_NE(last, Answer::broken);
  }
  ASSERT_EQ(last, Answer::none) << "a's Connects are never dropped";
  int answered = 0;
  // At most 11 tries from b: with a budget of its own, every one of them would be answered, so any
  // unanswered try shows the budget is shared.
  for (int i = 0; i < 11 && (last = connector.connect_from(b)) != Answer::none; ++i) {
    ASSERT_NE(last, Answer::broken);
    ++answered;
  }
  EXPECT_EQ(last, Answer::none) << "b had a budget of its own: " << answered << " answered";
}
