// Installs the build into a temporary prefix, as an operator would, and runs
// the installed program from another working directory: it must find its
// files beside itself and serve the stats document of the sample settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo2::harness::http_get;
using tarvo2::harness::Process;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Install, ReadyServerFolder) {
  fs::path root = fs::temp_directory_path() / ("tarvo2-install-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path prefix = root / "server";
  fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);

  auto install = Process::spawn(TARVO2_CMAKE_COMMAND, {"--install", TARVO2_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_TRUE(install);
  ASSERT_EQ(install->wait(120s), 0) << install->read_stderr(1s);

  for (const char* name : {"tarvo2-server", "server-config.json", "badwords.txt", "moderation-key.txt.example",
                           "README.md", "packaging/tarvo2-server.service"})
    EXPECT_TRUE(fs::exists(prefix / name)) << name;
  EXPECT_FALSE(fs::exists(prefix / "moderation-key.txt")) << "no working key is ever shipped";
  // Every guide the installed README points at is there beside it.
  const std::string readme = read_file(prefix / "README.md");
  const std::regex guide(R"(docs/[A-Za-z0-9_/.-]+\.md)");
  std::size_t guides = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), guide); it != std::sregex_iterator();
       ++it, ++guides)
    EXPECT_TRUE(fs::is_regular_file(prefix / it->str())) << it->str();
  EXPECT_GT(guides, 0u);
  EXPECT_TRUE(fs::is_regular_file(prefix / "docs/operating.md"));
  std::string config = read_file(prefix / "server-config.json");
  ASSERT_NE(config.find("\"moderation_panel_port\": 32083"), std::string::npos) << config;

  // An operator's edits survive a second install.
  std::ofstream(prefix / "badwords.txt") << "mine\n";
  auto again = Process::spawn(TARVO2_CMAKE_COMMAND, {"--install", TARVO2_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->wait(120s), 0);
  EXPECT_EQ(read_file(prefix / "badwords.txt"), "mine\n");

  // Started from another folder, the program uses the files beside itself.
  auto server = Process::spawn((prefix / "tarvo2-server").string(), {"127.0.0.1:0"}, elsewhere.string());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_for_line("tarvo2-pc dedicated server listening on 127.0.0.1:", 10s));
  EXPECT_EQ(server->read_line(5s).value_or(""), "word list " + (prefix / "badwords.txt").string() + ": 1 words");
  auto stats_line = server->wait_for_line("server stats on ", 5s);
  ASSERT_TRUE(stats_line) << "the panel did not start from the sample settings";
  EXPECT_EQ(*stats_line, "server stats on http://127.0.0.1:32083/serverstats");
  std::string stats = http_get(32083, "/serverstats");
  EXPECT_TRUE(stats.starts_with("HTTP/1.1 200 OK\r\n")) << stats;
  EXPECT_NE(stats.find("\"players_online\": 0"), std::string::npos) << stats;
  server->kill();
  fs::remove_all(root);
}
