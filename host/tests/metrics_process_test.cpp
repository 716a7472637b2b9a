// The real server with a metrics listener of its own: it answers scrapes
// while the panel's places are all held, an idle loop sleeps between its
// deadlines instead of waking every millisecond, and its timers still fire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"

namespace tarvo2::harness {
namespace {

using namespace std::chrono_literals;

// The value of an unlabelled sample in a metrics text, or absent.
std::optional<double> sample(const std::string& text, const std::string& name) {
  const std::string key = "\n" + name + " ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size(), text.find('\n', at + key.size()) - at - key.size()));
}

// The body of a 200 answer, or empty.
std::string body_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 200 ")) return {};
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The loop's pass count once the loop has published it.
std::optional<double> passes(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    const std::string text = body_of(http_get(port, "/metrics"));
    if (text.find("\ntarvo2_loop_figures_age_seconds ") != std::string::npos)
      return sample(text, "tarvo2_loop_pass_seconds_count");
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(MetricsProcess, TheListenerAnswersWhileThePanelIsHeldAndTheIdleLoopSleeps) {
  ServerFolder folder(std::filesystem::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-metrics-listener");
  const std::uint16_t panel_port = free_tcp_port();
  const std::uint16_t metrics_port = free_tcp_port();
  ASSERT_NE(panel_port, 0);
  ASSERT_NE(metrics_port, 0);
  ASSERT_NE(panel_port, metrics_port);
  folder.write("server-config.json", "{\"moderation_panel_port\": " + std::to_string(panel_port) +
                                         ", \"metrics_port\": " + std::to_string(metrics_port) + "}");
  auto server = Process::spawn(folder.program().string(), {"127.0.0.1:0"}, folder.dir().string());
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_listening(*server, 10s));
  // On loopback, as no metrics_address was given.
  ASSERT_TRUE(server->wait_for_line("metrics on http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics", 10s));

  // A panel request is answered by the sleeping loop.
  EXPECT_TRUE(http_get(panel_port, "/serverstats").starts_with("HTTP/1.1 200 "));

  // An idle loop passes a few times a second (its ban-file look and its
  // figures), not a thousand. A slow machine only passes less often.
  const auto first_at = std::chrono::steady_clock::now();
  const std::optional<double> first = passes(metrics_port);
  ASSERT_TRUE(first);

  // A ban edited by hand is still noticed: the watch's once-a-second timer
  // fires although nothing else wakes the loop.
  folder.write("ip-bans.json", "{\"192.0.2.1\": \"by hand\"}\n");
  EXPECT_TRUE(server->wait_for_line((folder.dir() / "ip-bans.json").string() + ": 1 bans", 10s));

  // Every place of the panel held by clients that say nothing, two from each
  // of eight addresses.
  std::vector<int> holders;
  for (int i = 0; i < 16; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / 2);
    const int fd = tcp_connect(panel_port, source.c_str());
    if (fd >= 0) holders.push_back(fd);
  }
  const std::string scrape = http_get(metrics_port, "/metrics");
  EXPECT_TRUE(scrape.starts_with("HTTP/1.1 200 ")) << scrape;
  const std::string text = body_of(scrape);
  EXPECT_NE(text.find("\ntarvo2_build_info{"), std::string::npos) << text;
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"})
    EXPECT_TRUE(sample(text, name)) << name << "\n" << text;
  const std::string head = http_exchange(metrics_port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  for (int fd : holders) ::close(fd);

  const std::optional<double> second = passes(metrics_port);
  ASSERT_TRUE(second);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_at).count();
  // Figures are published once a second: allow two more seconds of passes.
  EXPECT_LE(*second - *first, 50.0 * (seconds + 2.0)) << "over " << seconds << " s";
}

}  // namespace
}  // namespace tarvo2::harness
