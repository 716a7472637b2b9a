// Test helpers for the panel: a TCP client, a fake server loop that answers
// panel requests, and a fixture that runs a panel on 127.0.0.1 with short
// time-outs and a clock the test can move forward.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel.hpp"

namespace tarvo2::host::panel::paneltest {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string head;  // up to the blank line
  std::string body;
  std::string raw;
  bool closed = false;  // the server closed (rather than the read timing out)

  // The value of a header line, or empty.
  std::string header(std::string_view name) const {
    std::string key = "\r\n" + std::string(name) + ": ";
    auto at = head.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// One TCP connection to the panel from a loopback source address.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close before taking everything
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until the server closes (or five seconds pass without a byte).
  Reply read() {
    Reply r;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        r.raw.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      r.closed = n == 0 || errno == ECONNRESET;
      break;
    }
    if (r.raw.size() >= 12 && r.raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.raw.substr(9, 3));
    auto end = r.raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.head = r.raw.substr(0, end + 2);
      r.body = r.raw.substr(end + 4);
    }
    return r;
  }

  Reply send(std::string_view request) {
    write(request);
    return read();
  }

 private:
  int fd_ = -1;
};

// Stands in for the server loop: answers each panel request from what the
// test set, or holds the reply channels without answering when silent.
class FakeLoop {
 public:
  explicit FakeLoop(host::channel::Receiver<Request> rx) : rx_(std::move(rx)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeLoop() { stop(); }

  void set_view(core::panel::View v) {
    std::lock_guard lock(m_);
    view_ = std::move(v);
  }
  void set_stats(core::stats::Stats s) {
    std::lock_guard lock(m_);
    stats_ = std::move(s);
  }
  void set_answer(std::string a) {
    std::lock_guard lock(m_);
    answer_ = std::move(a);
  }
  void set_hits(std::vector<core::panel::Hit> h) {
    std::lock_guard lock(m_);
    hits_ = std::move(h);
  }
  void set_silent(bool s) {
    std::lock_guard lock(m_);
    silent_ = s;
  }
  // Speaks again and answers every request it held while silent.
  void answer_held() {
    std::lock_guard lock(m_);
    silent_ = false;
    for (Request& request : held_) answer(request);
    held_.clear();
  }
  int stats_requests() {
    std::lock_guard lock(m_);
    return stats_requests_;
  }
  std::vector<core::panel::Action> actions() {
    std::lock_guard lock(m_);
    return actions_;
  }
  // Drops the receiving end, as a server loop without a panel channel.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    rx_ = host::channel::Receiver<Request>();
  }

 private:
  void run() {
    while (!stop_) {
      auto request = rx_.receive_for(5ms);
      if (!request) continue;
      std::lock_guard lock(m_);
      if (auto* s = std::get_if<Request::Stats>(&request->kind)) ++stats_requests_, (void)s;
      if (auto* a = std::get_if<Request::Act>(&request->kind)) actions_.push_back(a->action);
      if (silent_) {
        held_.push_back(std::move(*request));
        continue;
      }
      answer(*request);
    }
  }

  // Caller holds m_.
  void answer(Request& request) {
    if (auto* v = std::get_if<Request::View>(&request.kind)) v->reply.try_send(view_);
    if (auto* s = std::get_if<Request::Stats>(&request.kind)) s->reply.try_send(stats_);
    if (auto* a = std::get_if<Request::Act>(&request.kind)) a->reply.try_send(core::panel::Outcome{answer_, hits_});
  }

  host::channel::Receiver<Request> rx_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  core::panel::View view_;
  core::stats::Stats stats_;
  std::string answer_ = "Done.";
  std::vector<core::panel::Hit> hits_;
  bool silent_ = false;
  int stats_requests_ = 0;
  std::vector<core::panel::Action> actions_;
  std::vector<Request> held_;
};

inline Timing quick_timing() {
  Timing t;
  t.io_timeout = 1000ms;
  t.request_deadline = 1500ms;
  t.loop_wait = 1000ms;
  t.accept_pause = 50ms;
  return t;
}

// Waits (polling every millisecond) until `done` holds or `bound` passes;
// whether it holds in the end.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A panel on 127.0.0.1, keyless unless given a key, whose deadlines and
// waits for the loop outlast any test: idle clients stay unfinished, and
// requests that wait for a silent loop hold their places, until the test
// closes them or lets the loop answer.
struct PatientPanel {
  explicit PatientPanel(std::optional<std::string_view> key_text = std::nullopt) {
    auto [tx, rx] = host::channel::make<Request>();
    loop = std::make_unique<FakeLoop>(std::move(rx));
    std::optional<host::moderation::PanelKey> key;
    if (key_text) key = host::moderation::PanelKey::from_text(*key_text).value();
    panel = std::make_shared<Panel>(std::move(tx), nullptr, std::move(key), std::array<std::uint8_t, 32>{});
    panel->timing = quick_timing();
    panel->timing.io_timeout = 30s;
    panel->timing.header_deadline = 30s;
    panel->timing.request_deadline = 30s;
    panel->timing.loop_wait = 30s;
    auto bound = start(protocol::SocketAddress{protocol::IpAddress::v4(127, 0, 0, 1), 0}, panel);
    EXPECT_TRUE(bound) << bound.error();
    if (bound) port = bound->port;
  }
  ~PatientPanel() { loop->answer_held(); }
  // Waits until `count` requests are in service.
  bool in_service(std::size_t count) {
    return eventually([&] { return panel->occupancy.slots.in_service() == count; });
  }
  // Waits until `count` connections are still sending their requests.
  bool unfinished(std::size_t count) {
    return eventually([&] { return panel->occupancy.unfinished() == count; });
  }

  std::unique_ptr<FakeLoop> loop;
  std::shared_ptr<Panel> panel;
  std::uint16_t port = 0;
};

inline std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A signed-in browser: its session cookie and the form token of its pages.
struct Signed {
  std::string cookie;  // "tarvo2_panel=..."
  std::string csrf;
};

// The value of a page's form token, or empty.
inline std::string form_token(std::string_view page) {
  const std::string_view mark = "name=\"csrf\" value=\"";
  auto at = page.find(mark);
  if (at == std::string_view::npos) return {};
  at += mark.size();
  return std::string(page.substr(at, page.find('"', at) - at));
}

// A panel on 127.0.0.1 with a key, a fake loop, captured log lines and a
// clock that the test moves forward by hand.
class PanelFixture : public testing::Test {
 public:
  static constexpr std::string_view key_text = "correct-horse-battery~staple.42";

  static std::string panel_link() { return std::string(panel_path) + "?key=" + std::string(key_text); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The headers a browser sends with a top-level navigation from the panel's
  // own page: a GET carries no Origin, a form does.
  std::string own_page(bool form) const {
    std::string h = "Host: " + host() +
                    "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"
                    "Sec-Fetch-Dest: document\r\nAccept-Language: en\r\n";
    if (form) h += "Origin: http://" + host() + "\r\n";
    return h;
  }
  static std::string with_body(std::string_view method, std::string_view target, std::string_view headers,
                               std::string_view body = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  // Signs in through the form from `source` and loads the page once for its
  // form token.
  Signed sign_in(const char* source = "127.0.0.1", std::string_view key = key_text) {
    Signed s;
    auto r = Client(port_, source)
                 .send(with_body("POST", panel_path, own_page(true), "action=sign-in&key=" + std::string(key)));
    EXPECT_EQ(r.status, 303) << r.body;
    const std::string set = r.header("Set-Cookie");
    s.cookie = set.substr(0, set.find(';'));
    s.csrf = form_token(get_page(s, "", source).body);
    EXPECT_FALSE(s.csrf.empty());
    return s;
  }
  Reply get_page(const Signed& s, std::string_view query = "", const char* source = "127.0.0.1") {
    return Client(port_, source)
        .send(with_body("GET", std::string(panel_path) + std::string(query),
                        own_page(false) + "Cookie: " + s.cookie + "\r\n"));
  }
  // Posts a form of the session's page (its token added).
  Reply post_form(const Signed& s, std::string_view body, const char* source = "127.0.0.1") {
    std::string full = std::string(body) + (body.empty() ? "" : "&") + "csrf=" + s.csrf;
    return Client(port_, source)
        .send(with_body("POST", panel_path, own_page(true) + "Cookie: " + s.cookie + "\r\n", full));
  }

 protected:
  void SetUp() override {
    auto [tx, rx] = host::channel::make<Request>();
    loop_ = std::make_unique<FakeLoop>(std::move(rx));
    auto key = host::moderation::PanelKey::from_text(key_text);
    ASSERT_TRUE(key);
    auto lines = lines_;
    LogSink sink = [lines](std::string_view line) {
      std::lock_guard lock(lines->m);
      lines->v.emplace_back(line);
    };
    std::array<std::uint8_t, 32> secret{};
    secret[0] = 7;
    panel_ = std::make_shared<Panel>(std::move(tx), sink, *key, secret);
    panel_->timing = quick_timing();
    auto offset = offset_;
    panel_->clock = [offset] { return Clock::now() + Clock::duration(offset->load()); };
    auto bound = start(protocol::SocketAddress{protocol::IpAddress::v4(127, 0, 0, 1), 0}, panel_);
    ASSERT_TRUE(bound) << bound.error();
    port_ = bound->port;
  }

  std::uint16_t port() const { return port_; }
  FakeLoop& loop() { return *loop_; }
  Panel& panel() { return *panel_; }
  void stop_loop() { loop_->stop(); }
  void advance(Clock::duration d) { offset_->fetch_add(d.count()); }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(lines_->m);
    return lines_->v;
  }

 private:
  struct Lines {
    std::mutex m;
    std::vector<std::string> v;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<std::atomic<Clock::rep>> offset_ = std::make_shared<std::atomic<Clock::rep>>(0);
  std::unique_ptr<FakeLoop> loop_;
  std::shared_ptr<Panel> panel_;
  std::uint16_t port_ = 0;
};

}  // namespace tarvo2::host::panel::paneltest
