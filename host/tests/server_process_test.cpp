// End-to-end tests of the real program: each starts build/bin/tarvo2-server
// from a copy in a fresh server folder, so its files are the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "build_settings.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvo2::testing;

namespace {

struct Folder : ServerFolder {
  Folder() : ServerFolder(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-server-test") {}
};

// The game port of the listening line, after checking it names this build.
int start(Process& p) {
  auto listening = wait_listening(p, 10s);
  if (!listening) return -1;
  EXPECT_EQ(listening->build_id, this_build().id());
  return listening->port;
}

}  // namespace

TEST(ServerProcess, ListensOnEphemeralPortAndLogsStartUp) {
  Folder folder;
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
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  Folder folder;
  auto p = Process::spawn(folder.program().string(), {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_EQ(p->read_stdout(1s), "") << "nothing on standard output before the failure";
  EXPECT_EQ(p->read_stderr(1s), "dedicated server failed: Address already in use\n");
  ::close(s);
}

TEST(ServerProcess, BadAddressPrintsUsage) {
  Folder folder;
  for (const char* arg : {"localhost:32082", ":65536", "[::1]"}) {
    auto p = Process::spawn(folder.program().string(), {"--verbose", arg});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(10s), 1) << arg;
    EXPECT_EQ(p->read_stderr(1s), "usage: tarvo2-server [ip:port | ip | :port]\n") << arg;
  }
}

TEST(ServerProcess, UpdateWithoutSettingsSaysSoAndNeverBinds) {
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
  EXPECT_EQ(p->read_stdout(1s).find(key), std::string::npos) << "the log never shows the key";
}
