// The panel as headless Chromium sees it: a moderator signs in with the key
// link, acts through the page's own form, signs out and in again; a page on
// another port of the same host (same-site, another origin) fires wrong keys,
// sign-ins and forms at the panel and must neither lock the moderator out nor
// act for them. Chromium is driven over its DevTools pipe (file descriptors 3
// and 4). Skipped where /usr/bin/chromium is not installed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "panel.hpp"
#include "panel_fixture.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace tarvo2::host::panel {
namespace {

using namespace std::chrono_literals;
using namespace paneltest;

constexpr const char* chromium_path = "/usr/bin/chromium";
const protocol::IpAddress ana_ip = *protocol::IpAddress::parse("192.0.2.1");

// Chromium with its DevTools protocol on a pipe: commands go to its fd 3,
// answers and events come from its fd 4, each message ended by a NUL byte.
class Chromium {
 public:
  explicit Chromium(const std::string& profile) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from[1], 4);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    std::vector<std::string> args = {chromium_path,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile,
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, chromium_path, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~Chromium() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  bool running() const { return pid_ > 0; }

  // Sends one command (to the attached page when `page` is set) and returns
  // its answer, or empty after 20 seconds.
  std::string call(std::string_view method, std::string_view params = "{}", bool page = true) {
    const int id = ++next_id_;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                          "\",\"params\":" + std::string(params);
    if (page && !session_.empty()) message += ",\"sessionId\":\"" + session_ + "\"";
    message += "}";
    message.push_back('\0');
    if (::write(in_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return {};
    const std::string mark = "{\"id\":" + std::to_string(id) + ",";
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::size_t end;
      while ((end = buffer_.find('\0')) != std::string::npos) {
        std::string one = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (one.starts_with(mark)) return one;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Attaches to the first page; true when done.
  bool attach() {
    std::string targets = call("Target.getTargets", "{}", false);
    std::string id = string_after(targets, "\"targetId\":");
    if (id.empty()) return false;
    std::string attached = call("Target.attachToTarget", "{\"targetId\":\"" + id + "\",\"flatten\":true}", false);
    session_ = string_after(attached, "\"sessionId\":");
    return !session_.empty();
  }

  // The string value of a JavaScript expression in the page.
  std::string evaluate(std::string_view expression) {
    std::string answer = call("Runtime.evaluate", "{\"expression\":" + text::json::quote(expression) + "}");
    return string_after(answer, "\"value\":");
  }
  void navigate(std::string_view url) { call("Page.navigate", "{\"url\":" + text::json::quote(url) + "}"); }
  // Waits until the expression is "yes", for at most 20 seconds.
  bool until(std::string_view expression) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (evaluate(expression) == "yes") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  static std::string string_after(const std::string& text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string::npos) return {};
    text::json::Reader reader(text, at + key.size());
    return reader.string().value_or("");
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 0;
  std::string session_;
  std::string buffer_;
};

// A page server on another port of 127.0.0.1: every GET gets `page`.
class OtherOrigin {
 public:
  explicit OtherOrigin(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string page_;
  std::thread thread_;
};

// What a hostile page can make the moderator's browser send: wrong keys as
// links, images and fetches, wrong sign-ins, and the page's own forms (with
// a reference it somehow knows, but no form token) as fetches and as a
// form posted into a frame. It titles itself "done" when all were sent.
std::string attack_page(std::uint16_t panel_port, const std::string& reference) {
  const std::string panel = "http://127.0.0.1:" + std::to_string(panel_port) + "/moderationpanel";
  return "<!doctype html><html><body><iframe name=\"f\"></iframe>"
         "<form id=\"ban\" method=\"post\" target=\"f\" action=\"" +
         panel +
         "\">"
         "<input name=\"action\" value=\"ip-ban\"><input name=\"player\" value=\"" +
         reference +
         "|Ana\"></form>"
         "<script>\n"
         "const panel = '" +
         panel +
         "';\n"
         "const sent = [];\n"
         "for (let i = 0; i < 15; i++) {\n"
         "  sent.push(fetch(panel + '?key=wrong-key-number-' + i, {mode: 'no-cors', credentials: 'include'}));\n"
         "  sent.push(fetch(panel, {method: 'POST', mode: 'no-cors', credentials: 'include',\n"
         "    body: new URLSearchParams({action: 'sign-in', key: 'wrong-key-number-' + i})}));\n"
         "  const img = new Image(); img.src = panel + '?key=image-key-' + i;\n"
         "}\n"
         "for (const action of ['ip-ban', 'sign-out']) {\n"
         "  sent.push(fetch(panel, {method: 'POST', mode: 'no-cors', credentials: 'include',\n"
         "    body: new URLSearchParams({action: action, player: '" +
         reference +
         "|Ana'})}));\n"
         "}\n"
         "Promise.allSettled(sent).then(() => {\n"
         "  const frame = document.querySelector('iframe');\n"
         "  frame.onload = () => { document.title = 'done'; };\n"
         "  setTimeout(() => { document.title = 'done'; }, 3000);\n"
         "  document.getElementById('ban').submit();\n"
         "});\n"
         "</script></body></html>";
}

class PanelBrowser : public PanelFixture {};

TEST_F(PanelBrowser, AnotherOriginCanNeitherLockOutNorActForASignedInModerator) {
  if (::access(chromium_path, X_OK) != 0) GTEST_SKIP() << chromium_path << " is not installed";
  core::panel::View view;
  view.players = {{"Ana", "1.0", 5s, std::nullopt, ana_ip, false}};
  loop().set_view(view);
  harness::TempFolder profile("tarvo2-chromium");
  Chromium browser(profile.path().string());
  ASSERT_TRUE(browser.running());
  ASSERT_TRUE(browser.attach());
  browser.call("Page.enable");
  const std::string origin = "http://127.0.0.1:" + std::to_string(port());

  // The key link signs in and lands on a key-free address.
  browser.navigate(origin + panel_link());
  ASSERT_TRUE(browser.until("document.body && document.body.innerText.includes('Signed in as admin') ? 'yes' : 'no'"));
  EXPECT_EQ(browser.evaluate("location.href"), origin + "/moderationpanel");
  EXPECT_EQ(browser.evaluate("document.cookie"), "") << "the session cookie is HttpOnly";
  ASSERT_EQ(panel().access.sessions.size(), 1u);

  // The hostile page on another port of the same host.
  OtherOrigin other(attack_page(port(), panel().reference(ana_ip)));
  browser.navigate("http://127.0.0.1:" + std::to_string(other.port()) + "/");
  ASSERT_TRUE(browser.until("document.title === 'done' ? 'yes' : 'no'"));

  // Nothing acted, nothing was locked out, the session lives on.
  EXPECT_TRUE(loop().actions().empty());
  EXPECT_TRUE(log_lines().empty()) << log_lines().front();
  EXPECT_EQ(panel().access.sessions.size(), 1u);
  browser.navigate(origin + "/moderationpanel");
  ASSERT_TRUE(browser.until("document.body && document.body.innerText.includes('Signed in as admin') ? 'yes' : 'no'"));

  // The page's own form acts, with the session's token and origin.
  browser.evaluate(
      "document.getElementById('p0').checked = true; "
      "document.querySelector('input[name=reason]').value = 'spam'; "
      "document.querySelector('button[value=ip-ban]').click(); 'clicked'");
  ASSERT_TRUE(eventually([&] { return loop().actions().size() == 1; }));
  EXPECT_EQ(loop().actions()[0], (core::panel::Action{core::panel::Action::IpBan{{{ana_ip, "Ana"}}}}));
  ASSERT_TRUE(browser.until("document.querySelector('.notice') ? 'yes' : 'no'"));
  EXPECT_EQ(browser.evaluate("location.href"), origin + "/moderationpanel");

  // Signing out and in again through the forms.
  browser.evaluate("document.querySelector('button[value=sign-out]').click(); 'clicked'");
  ASSERT_TRUE(browser.until("document.querySelector('input[name=key]') ? 'yes' : 'no'"));
  EXPECT_EQ(panel().access.sessions.size(), 0u);
  browser.evaluate("document.querySelector('input[name=key]').value = '" + std::string(key_text) +
                   "'; document.querySelector('form').submit(); 'sent'");
  ASSERT_TRUE(browser.until("document.body && document.body.innerText.includes('Signed in as admin') ? 'yes' : 'no'"));
  EXPECT_EQ(browser.evaluate("location.href"), origin + "/moderationpanel");
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace tarvo2::host::panel
