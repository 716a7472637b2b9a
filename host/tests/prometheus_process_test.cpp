// The real server's /metrics on its panel port and on its metrics listener:
// promtool accepts the text, and a real Prometheus scrapes both and answers
// queries with the server's figures and its process figures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <cstdlib>
#include <filesystem>

#include "metrics.hpp"
#include "process.hpp"
#include "server_process.hpp"
#include "temp_folder.hpp"

namespace tarvo2::host::metrics {
namespace {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago (Prometheus takes no
// port 0).
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() > 1 << 20) return 0;
  s->append(data, size * count);
  return size * count;
}

// The body of a GET on loopback, or absent on any failure.
std::optional<std::string> get(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

// `text` escaped for a URL's query.
std::string escaped(const std::string& text) {
  CURL* curl = curl_easy_init();
  if (!curl) return {};
  char* e = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  curl_easy_cleanup(curl);
  return out;
}

// The path of `program` on PATH, or empty.
std::string on_path(const std::string& program) {
  std::string command = "command -v " + program + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char buf[4096];
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(PrometheusProcess, ScrapesTheFiguresAndAnswersAQuery) {
  const std::string program = on_path("prometheus");
  if (program.empty())
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/bootstrap installs it)";

  // The server, its panel on a port of its own without a moderation key, and
  // its metrics listener on another.
  harness::ServerFolder server_folder(std::filesystem::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-metrics");
  const std::uint16_t panel_port = harness::free_tcp_port();
  const std::uint16_t metrics_port = harness::free_tcp_port();
  ASSERT_NE(panel_port, 0);
  ASSERT_NE(metrics_port, 0);
  ASSERT_NE(panel_port, metrics_port);
  server_folder.write("server-config.json", "{\"moderation_panel_port\": " + std::to_string(panel_port) +
                                                ", \"metrics_port\": " + std::to_string(metrics_port) +
                                                ", \"metrics_address\": \"127.0.0.1\"}");
  auto server =
      harness::Process::spawn(server_folder.program().string(), {"127.0.0.1:0"}, server_folder.dir().string());
  ASSERT_TRUE(server);
  auto listening = harness::wait_listening(*server, 10s);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(server->wait_for_line("metrics on http://127.0.0.1:" + std::to_string(panel_port) + "/metrics", 10s));
  ASSERT_TRUE(server->wait_for_line("metrics on http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics", 10s));
  const std::string metrics_url = "http://127.0.0.1:" + std::to_string(panel_port) + "/metrics";

  // No key needed; only GET; the panel's headers.
  const std::string answer = harness::http_get(panel_port, "/metrics");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_NE(answer.find("Content-Type: " + std::string(content_type)), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos) << answer;
  const std::string post = harness::http_exchange(
      panel_port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 ")) << post;
  for (std::uint16_t port : {panel_port, metrics_port}) {
    const std::string head = harness::http_exchange(port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // the head alone
  }

  // promtool accepts the text as served, once the loop has published.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    std::optional<std::string> text;
    for (int i = 0; i < 100; ++i) {
      text = get(metrics_url);
      if (text && text->find("tarvo2_connections_max 512") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(text);
    harness::TempFolder scratch("tarvo2-promtool");
    harness::write_file(scratch.file("metrics.txt"), *text);
    const std::string command =
        "promtool check metrics < '" + scratch.file("metrics.txt").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << *text;
    EXPECT_NE(text->find("tarvo2_connections_max 512"), std::string::npos) << *text;
  }

  harness::TempFolder folder("tarvo2-prometheus");
  harness::write_file(folder.file("prometheus.yml"),
                      "global:\n"
                      "  scrape_interval: 1s\n"
                      "  evaluation_interval: 1s\n"
                      "scrape_configs:\n"
                      "  - job_name: tarvo2\n"
                      "    static_configs:\n"
                      "      - targets: ['127.0.0.1:" +
                          std::to_string(panel_port) + "', '127.0.0.1:" + std::to_string(metrics_port) + "']\n");

  // The port may be taken between the probe and Prometheus's bind: a few
  // tries, each with its own port.
  std::optional<harness::Process> prometheus;
  std::uint16_t web_port = 0;
  for (int attempt = 0; attempt < 3 && !prometheus; ++attempt) {
    web_port = free_port();
    ASSERT_NE(web_port, 0);
    prometheus = harness::Process::spawn(
        program, {"--config.file=" + folder.file("prometheus.yml").string(),
                  "--storage.tsdb.path=" + folder.file("data-" + std::to_string(attempt)).string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(web_port), "--log.level=warn"});
    ASSERT_TRUE(prometheus);
    // Ready, or gone because the port was taken.
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
      if (prometheus->wait(0ms)) break;
      ready = get("http://127.0.0.1:" + std::to_string(web_port) + "/-/ready").has_value();
      if (!ready) std::this_thread::sleep_for(100ms);
    }
    if (!ready) prometheus.reset();
  }
  ASSERT_TRUE(prometheus) << "prometheus did not become ready";

  // Scraped at least once: the query answers the value served.
  const std::string query = "http://127.0.0.1:" + std::to_string(web_port) + "/api/v1/query?query=";
  std::string last;
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    last = get(query + "tarvo2_connections_max").value_or("");
    seen = last.find("\"512\"]") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen) << last;
  EXPECT_NE(last.find("\"job\":\"tarvo2\""), std::string::npos) << last;

  auto build = get(query + "tarvo2_build_info");
  ASSERT_TRUE(build);
  EXPECT_NE(build->find("\"build\":\"" + harness::this_build().id() + "\""), std::string::npos) << *build;
  // Prometheus's scrapes of the panel were counted among its answers.
  auto answered = get(query + "tarvo2_panel_requests_total");
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->find("\"code\":\"200\""), std::string::npos) << *answered;

  // The process figures and the frame relay's, from both targets once each
  // has been scraped.
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_open_fds", "process_max_fds", "process_start_time_seconds", "tarvo2_runs_received_total",
        "tarvo2_runs_relayed_total", "tarvo2_runs_dropped_total", "tarvo2_relay_receivers_total",
        "tarvo2_relays_delivered_total", "tarvo2_relays_dropped_total", "tarvo2_relays_capped_total"}) {
    std::string found;
    for (int i = 0; i < 300; ++i) {
      found = get(query + name).value_or("");
      if (found.find("127.0.0.1:" + std::to_string(panel_port)) != std::string::npos &&
          found.find("127.0.0.1:" + std::to_string(metrics_port)) != std::string::npos)
        break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(found.find("\"instance\":\"127.0.0.1:" + std::to_string(metrics_port) + "\""), std::string::npos)
        << name << ": " << found;
    EXPECT_NE(found.find("\"instance\":\"127.0.0.1:" + std::to_string(panel_port) + "\""), std::string::npos)
        << name << ": " << found;
  }
  // Every drop cause is a series of its own, and the relay's sums, written
  // as the guide writes them, hold for every target.
  for (const char* cause :
       {"frame_budget", "coding_budget", "host_share", "undecodable", "ignored", "not_playing", "reliable_flood"}) {
    auto found = get(query + escaped("tarvo2_runs_dropped_total{cause=\"" + std::string(cause) + "\"}"));
    ASSERT_TRUE(found);
    EXPECT_NE(found->find("127.0.0.1:" + std::to_string(metrics_port)), std::string::npos) << cause << ": " << *found;
  }
  for (const char* sum :
       {"tarvo2_runs_received_total - tarvo2_runs_relayed_total - on (job, instance) sum by (job, instance) "
        "(tarvo2_runs_dropped_total)",
        "tarvo2_relay_receivers_total - tarvo2_relays_delivered_total - on (job, instance) sum by (job, instance) "
        "(tarvo2_relays_dropped_total)"}) {
    auto differences = get(query + escaped(sum));
    ASSERT_TRUE(differences) << sum;
    EXPECT_NE(differences->find("\"instance\":\"127.0.0.1:" + std::to_string(metrics_port) + "\""), std::string::npos)
        << sum << ": " << *differences;
    auto unequal = get(query + escaped("(" + std::string(sum) + ") != 0"));
    ASSERT_TRUE(unequal) << sum;
    EXPECT_NE(unequal->find("\"result\":[]"), std::string::npos) << sum << ": " << *unequal;
  }

  // Sane values: resident memory in use, a start time in the past.
  auto memory = get(query + "process_resident_memory_bytes%3E0");
  ASSERT_TRUE(memory);
  EXPECT_NE(memory->find("127.0.0.1:" + std::to_string(metrics_port)), std::string::npos) << *memory;
  auto started = get(query + "process_start_time_seconds%3C%3Dtime()");
  ASSERT_TRUE(started);
  EXPECT_NE(started->find("127.0.0.1:" + std::to_string(metrics_port)), std::string::npos) << *started;
}

}  // namespace
}  // namespace tarvo2::host::metrics
