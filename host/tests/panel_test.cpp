// The panel's HTTP server, driven through real TCP connections to a panel on
// 127.0.0.1 with a fake server loop answering its requests.
#include "panel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "panel_fixture.hpp"

namespace tarvo2::panel {
namespace {

using namespace std::chrono_literals;
using namespace paneltest;

std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: t\r\n\r\n";
}

// A GET whose header block (everything before CR LF CR LF) is `size` bytes.
std::string get_with_block(std::size_t size) {
  std::string head = "GET /serverstats HTTP/1.1\r\nX-Pad: ";
  std::string block = head + std::string(size - head.size(), 'a');
  return block + "\r\n\r\n";
}

class PanelHttp : public PanelFixture {};

TEST_F(PanelHttp, HeaderBlockOfExactly8192BytesIsServedAndOneMoreIsRefused) {
  EXPECT_EQ(Client(port()).send(get_with_block(8192)).status, 200);
  EXPECT_EQ(Client(port()).send(get_with_block(8193)).status, 431);
}

TEST_F(PanelHttp, EndlessHeaderLineIsRefusedOnceMoreThan8192BytesArrive) {
  // The client never ends the line and keeps the connection open: the answer
  // must come without a line end and without the client closing.
  Client c(port());
  c.write("GET /serverstats HTTP/1.1\r\nX-Long: " + std::string(9000, 'a'));
  auto r = c.read();
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "Request Header Fields Too Large");
}

TEST_F(PanelHttp, RequestLinesAndHeadersAreReadStrictly) {
  struct Case {
    std::string request;
    int status;
  };
  const std::string cl5 = "POST /serverstats HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {get("/serverstats", "HTTP/1.0"), 200},
      {get("/serverstats", "HTTP/1.1"), 200},
      {get("/serverstats", "HTTP/2"), 400},
      {get("/serverstats", "HTTP/1"), 400},
      {get("/serverstats", "http/1.1"), 400},
      {"GET  /serverstats HTTP/1.1\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1 \r\n\r\n", 400},
      {"GET /serverstats\r\n\r\n", 400},
      {"get /serverstats HTTP/1.1\r\n\r\n", 405},
      {"HEAD /serverstats HTTP/1.1\r\n\r\n", 405},
      {"POST /serverstats HTTP/1.1\r\n\r\n", 405},
      {get("/serverstats?x=1"), 200},
      {get("/serverstats/"), 404},
      {get("/moderationpanel/?key=" + std::string(PanelFixture::key_text)), 404},
      {get("/ServerStats"), 404},
      {get("/"), 404},
      {"GET /serverstats HTTP/1.1\r\nX-Bad: \xff\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nContent-Length: +\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
      {"GET /serverstats HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", 413},
      {"GET /serverstats HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 413},
      {"GET /serverstats HTTP/1.1\r\nContent-Length: +0\r\n\r\n", 200},
      {"GET /serverstats HTTP/1.1\r\nContent-Length:  2 \r\n\r\nab", 200},
      // The last Content-Length counts.
      {"GET /serverstats HTTP/1.1\r\nContent-Length: 99999\r\nContent-Length: 0\r\n\r\n", 200},
      {cl5 + "content-length: 5\r\n\r\nabcde", 405},
      {cl5 + "Content-Length: 5\r\n\r\nabcdefgh", 405},
      // A space before the colon makes another header name, which is ignored.
      {cl5 + "Content-Length : 5\r\n\r\nabc", 405},
  };
  for (const auto& c : cases) {
    auto r = Client(port()).send(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
  }
}

TEST_F(PanelHttp, BodyIsAwaitedForAnyCaseOfContentLength) {
  // Three of five announced bytes: the server waits for the rest until the
  // request deadline and then closes without an answer.
  for (std::string name : {"Content-Length", "content-length", "CONTENT-LENGTH"}) {
    auto r = Client(port()).send("POST /serverstats HTTP/1.1\r\n" + name + ": 5\r\n\r\nabc");
    EXPECT_TRUE(r.raw.empty()) << name;
  }
}

TEST_F(PanelHttp, SilentClientIsClosedWithoutAnAnswer) {
  Client c(port());
  EXPECT_TRUE(c.read().raw.empty());
  Client partial(port());
  partial.write("GET /serverstats HTTP/1.1\r\n");
  EXPECT_TRUE(partial.read().raw.empty());
}

TEST_F(PanelHttp, ResponseHeadIsWrittenInItsFixedOrder) {
  auto r = Client(port()).send(get("/nowhere"));
  EXPECT_EQ(r.raw,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'none'\r\n"
            "Content-Length: 9\r\n"
            "Connection: close\r\n"
            "\r\n"
            "Not Found");

  loop().set_stats({2, {}});
  auto s = Client(port()).send(get("/serverstats"));
  EXPECT_EQ(s.raw,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'none'\r\n"
            "Content-Length: 48\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\n  \"players_online\": 2,\n  \"public_games\": []\n}\n");
}

TEST_F(PanelHttp, OnlyTheStatsDocumentCarriesCors) {
  const std::string cors = "Access-Control-Allow-Origin";
  EXPECT_NE(Client(port()).send(get("/serverstats")).head.find(cors), std::string::npos);
  auto head_of = [&](const std::string& request) { return Client(port()).send(request).head; };
  for (const std::string& request :
       {get(panel_link()), get("/moderationpanel"), get("/x"), std::string("HEAD /serverstats HTTP/1.1\r\n\r\n"),
        std::string("GET /serverstats HTTP/2\r\n\r\n"), get_with_block(9000),
        std::string("POST /moderationpanel?key=") + std::string(key_text) + " HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(head_of(request).find(cors), std::string::npos) << request;
  }
}

TEST_F(PanelHttp, HeadIsRefusedWithABody) {
  auto r = Client(port()).send("HEAD /serverstats HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed");
  EXPECT_NE(r.head.find("Content-Length: 18\r\n"), std::string::npos);
}

TEST_F(PanelHttp, StatsWithinOneSecondAreReusedAndMadeAfreshAfter) {
  loop().set_stats({1, {}});
  auto first = Client(port()).send(get("/serverstats"));
  loop().set_stats({7, {}});
  auto second = Client(port()).send(get("/serverstats?again"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.raw, second.raw);
  EXPECT_EQ(loop().stats_requests(), 1);

  advance(900ms);
  EXPECT_EQ(Client(port()).send(get("/serverstats")).raw, first.raw);
  advance(100ms);
  auto fresh = Client(port()).send(get("/serverstats"));
  EXPECT_NE(fresh.body.find("\"players_online\": 7"), std::string::npos) << fresh.body;
  EXPECT_EQ(loop().stats_requests(), 2);
}

TEST_F(PanelHttp, SilentOrMissingLoopAnswers503) {
  loop().set_silent(true);
  EXPECT_EQ(Client(port()).send(get("/serverstats")).status, 503);
  EXPECT_EQ(Client(port()).send(get(panel_link())).status, 503);
  loop().set_silent(false);
  // The failed wait left no document behind: the next request asks again.
  EXPECT_EQ(Client(port()).send(get("/serverstats")).status, 200);

  advance(5s);
  stop_loop();
  auto r = Client(port()).send(get("/serverstats"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Service Unavailable");
  EXPECT_EQ(Client(port()).send(get(panel_link())).status, 503);
}

TEST_F(PanelHttp, WrongKeysLockAnAddressOutAndARightKeyClearsTheCount) {
  const std::string wrong = get("/moderationpanel?key=not-the-right-key-at-all");
  const std::string right = get(panel_link());
  // From 127.0.0.2: nine wrong keys, then the right one clears the count.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Client(port(), "127.0.0.2").send(wrong).status, 404);
  EXPECT_EQ(Client(port(), "127.0.0.2").send(right).status, 200);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Client(port(), "127.0.0.2").send(wrong).status, 404);
  EXPECT_TRUE(log_lines().empty());
  // A missing key counts as a wrong one: this is the tenth.
  EXPECT_EQ(Client(port(), "127.0.0.2").send(get("/moderationpanel")).status, 404);
  ASSERT_EQ(log_lines(), std::vector<std::string>{
                             "moderation panel: 127.0.0.2 sent 10 wrong keys and is refused for 15 minutes"});

  // The right key is refused now, with the same answer as an unknown path.
  auto refused = Client(port(), "127.0.0.2").send(right);
  EXPECT_EQ(refused.raw, Client(port(), "127.0.0.2").send(get("/unknown")).raw);
  // Another address is not affected.
  EXPECT_EQ(Client(port(), "127.0.0.3").send(right).status, 200);

  advance(899s);
  EXPECT_EQ(Client(port(), "127.0.0.2").send(right).status, 404);
  advance(1s);
  EXPECT_EQ(Client(port(), "127.0.0.2").send(right).status, 200);
  EXPECT_EQ(log_lines().size(), 1u);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find(key_text), std::string::npos);
}

TEST_F(PanelHttp, StrikesRunFromTheFirstWrongKey) {
  const std::string wrong = get("/moderationpanel?key=wrong-wrong-wrong-wrong");
  EXPECT_EQ(Client(port(), "127.0.0.4").send(wrong).status, 404);
  advance(600s);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Client(port(), "127.0.0.4").send(wrong).status, 404);
  EXPECT_EQ(Client(port(), "127.0.0.4").send(get(panel_link())).status, 404);
  advance(300s);  // 900 s after the first wrong key, not the tenth
  EXPECT_EQ(Client(port(), "127.0.0.4").send(get(panel_link())).status, 200);
}

TEST_F(PanelHttp, KeyIsTakenFromTheFirstKeyFieldAndDecoded) {
  std::string encoded;
  for (char c : key_text) encoded += c == '-' ? std::string("%2d") : std::string(1, c);
  EXPECT_EQ(Client(port()).send(get("/moderationpanel?x=1&&key=" + encoded)).status, 200);
  EXPECT_EQ(Client(port()).send(get("/moderationpanel?key=nope&key=" + std::string(key_text))).status, 404);
}

TEST_F(PanelHttp, WithoutAKeyOnlyTheStatsAreServed) {
  auto [tx, rx] = channel::make<Request>();
  FakeLoop other(std::move(rx));
  auto p = std::make_shared<Panel>(std::move(tx), nullptr, std::nullopt, std::array<std::uint8_t, 32>{});
  p->timing = quick_timing();
  auto bound = start(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0}, p);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(Client(bound->port).send(get(panel_link())).status, 404);
  EXPECT_EQ(Client(bound->port).send(get("/serverstats")).status, 200);
  // Without a key nothing is counted or logged.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Client(bound->port).send(get("/moderationpanel")).status, 404);
}

TEST_F(PanelHttp, NinthConnectionIsClosedAtOnce) {
  auto [tx, rx] = channel::make<Request>();
  FakeLoop other(std::move(rx));
  auto p = std::make_shared<Panel>(std::move(tx), nullptr, std::nullopt, std::array<std::uint8_t, 32>{});
  p->timing = quick_timing();
  p->timing.io_timeout = 20s;
  p->timing.request_deadline = 20s;
  auto bound = start(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0}, p);
  ASSERT_TRUE(bound) << bound.error();

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Client>(bound->port));
  // The eight idle requests hold every place; the ninth gets nothing.
  Client ninth(bound->port);
  ninth.write(get("/serverstats"));
  auto r = ninth.read();
  EXPECT_TRUE(r.raw.empty());
  EXPECT_TRUE(r.closed);

  // Once the idle ones are answered, requests are served again.
  for (auto& c : idle) EXPECT_EQ(c->send(get("/serverstats")).status, 200);
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    status = Client(bound->port).send(get("/serverstats")).status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(PanelHttp, StartReportsABindFailure) {
  auto [tx, rx] = channel::make<Request>();
  auto taken = start(SocketAddress{IpAddress::v4(127, 0, 0, 1), port()}, std::nullopt, tx, nullptr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Address already in use");
}

}  // namespace
}  // namespace tarvo2::panel
