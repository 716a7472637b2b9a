// The panel's HTTP server, driven through real TCP connections to a panel on
// 127.0.0.1 with a fake server loop answering its requests.
#include "panel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "panel_accept.hpp"
#include "panel_fixture.hpp"

namespace tarvo2::host::panel {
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
  EXPECT_EQ(Client(port(), "127.0.0.2").send(wrong).status, 404);
  ASSERT_EQ(log_lines(),
            std::vector<std::string>{"moderation panel: 127.0.0.2 sent 10 wrong keys and is refused for 15 minutes"});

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

// A request line with optional extra header lines and a body.
std::string request(std::string_view method, std::string_view target, std::string_view headers = "",
                    std::string_view body = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(PanelHttp, OnlyAWrongKeyFromAScriptOrThePanelsOwnPageCostsAStrike) {
  // Each case is sent ten times from an address of its own; then the right
  // key from that address shows whether the ten were strikes. A request
  // that earns no strike never has its key looked at either.
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool strike;
  };
  const std::string panel = std::string(panel_path);
  const std::string right = panel + "?key=" + std::string(key_text);
  const std::string wrong = panel + "?key=not-the-key";
  const std::string form = "action=lift&ban=ip%7C000000000000000000000000";
  const std::string sign_in = "action=sign-in&key=not-the-key";
  // What Chromium adds to every request, and what it adds on plain HTTP away
  // from localhost, where it sends no Sec-Fetch-* at all.
  const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept-Language: en-US\r\n";
  const std::string own_origin = "Origin: http://t\r\n";
  const std::string navigate = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  const std::vector<Case> cases = {
      // No key: the sign-in form, or nothing to refuse.
      {"no query", request("GET", panel), 200, false},
      {"no key field", request("GET", panel + "?x=1&keys=2&akey=3"), 200, false},
      {"empty key", request("GET", panel + "?key="), 200, false},
      {"empty key, posted", request("POST", panel + "?key=", "", form), 404, false},
      {"sign-in without a key", request("POST", panel, "", "action=sign-in&key="), 200, false},
      // A script.
      {"wrong key", request("GET", wrong), 404, true},
      {"wrong key, posted", request("POST", wrong, "", form), 404, true},
      {"sign-in, script", request("POST", panel, "", sign_in), 200, true},
      // The panel's own page: typed into the address bar, or its own form.
      {"wrong key, same origin", request("GET", wrong, browser + "Sec-Fetch-Site: same-origin\r\n" + navigate), 404,
       true},
      {"wrong key, typed by hand", request("GET", wrong, browser + "Sec-Fetch-Site: none\r\n" + navigate), 404, true},
      {"sign-in, own page",
       request("POST", panel, browser + "Sec-Fetch-Site: same-origin\r\n" + navigate + own_origin, sign_in), 200, true},
      {"sign-in, own page on plain HTTP", request("POST", panel, browser + own_origin, sign_in), 200, true},
      // Another origin, cross-site or same-site, on HTTP or HTTPS.
      {"wrong key, cross-site", request("GET", wrong, "Sec-Fetch-Site: cross-site\r\n"), 404, false},
      {"no key, cross-site", request("GET", panel, "sec-fetch-site:  Cross-Site \r\n"), 404, false},
      {"right key, cross-site", request("GET", right, "Sec-Fetch-Site: cross-site\r\n"), 404, false},
      {"right key, cross-site form", request("POST", right, "Sec-Fetch-Site: cross-site\r\n", form), 404, false},
      {"right key, one of two headers cross-site",
       request("GET", right, "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"), 404, false},
      {"wrong key, same-site fetch",
       request("GET", wrong, browser + "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n"), 404, false},
      {"wrong key, same-site navigation", request("GET", wrong, browser + "Sec-Fetch-Site: same-site\r\n" + navigate),
       404, false},
      {"wrong key, own origin but no navigation",
       request("GET", wrong, browser + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"), 404, false},
      {"sign-in, same-site page",
       request("POST", panel, browser + "Sec-Fetch-Site: same-site\r\n" + navigate + "Origin: http://t:8080\r\n",
               sign_in),
       404, false},
      {"sign-in, another port on plain HTTP", request("POST", panel, browser + "Origin: http://t:8080\r\n", sign_in),
       404, false},
      {"sign-in, an https page for an http panel", request("POST", panel, browser + "Origin: https://t\r\n", sign_in),
       404, false},
      {"sign-in, opaque origin", request("POST", panel, browser + "Origin: null\r\n", sign_in), 404, false},
      {"sign-in, two origins", request("POST", panel, browser + own_origin + own_origin, sign_in), 404, false},
      {"keyed form, another page on plain HTTP", request("POST", wrong, browser + "Origin: http://evil\r\n", form), 404,
       false},
      {"keyed form, a browser that names no origin", request("POST", wrong, browser, form), 404, false},
      // Plain HTTP: another page's image or fetch looks like a link. The key
      // is only offered back for the moderator to confirm.
      {"wrong key, link or image on plain HTTP", request("GET", wrong, browser), 200, false},
      {"wrong key, referred on plain HTTP", request("GET", wrong, "Referer: http://evil/\r\n"), 200, false},
  };
  int source = 10;
  for (const auto& c : cases) {
    const std::string from = "127.0.1." + std::to_string(source++);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Client(port(), from.c_str()).send(c.request).status, c.status) << c.what;
    EXPECT_EQ(Client(port(), from.c_str()).send(get(right)).status, c.strike ? 404 : 200) << c.what;
    const bool logged = !log_lines().empty() && log_lines().back().starts_with("moderation panel: " + from + " ");
    EXPECT_EQ(logged, c.strike) << c.what;
  }
  // No refused form reached the server loop, and no session was opened.
  EXPECT_TRUE(loop().actions().empty());
  EXPECT_EQ(PanelFixture::panel().access.sessions.size(), 0u);
  // The stats document is public: other sites may read it.
  EXPECT_EQ(Client(port()).send(request("GET", "/serverstats", "Sec-Fetch-Site: cross-site\r\n")).status, 200);
}

TEST_F(PanelHttp, ALinksKeyIsOfferedBackEscapedAndNeverChecked) {
  const std::string guess = "\"><b>x";
  auto r = Client(port(), "127.0.1.200")
               .send(request("GET", "/moderationpanel?key=%22%3E%3Cb%3Ex", "Accept-Language: en\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("value=\"&quot;&gt;&lt;b&gt;x\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(guess), std::string::npos);
  EXPECT_NE(r.body.find("<form method=\"post\" action=\"/moderationpanel\">"), std::string::npos);
  EXPECT_EQ(r.header("Set-Cookie"), "");
}

TEST_F(PanelHttp, StrikesCountAnIpv6HostByItsPrefixAndTheLogNamesTheAddress) {
  const Instant t0 = Clock::now();
  const std::string wrong = "key=nope";
  const std::string right = "key=" + std::string(key_text);
  auto v6 = [](const char* text) { return *protocol::IpAddress::parse(text); };
  // Ten addresses of one /64, one wrong key each: the tenth locks the prefix.
  for (int i = 1; i <= 10; ++i) {
    const std::string text = "2001:db8:0:5::" + std::to_string(i);
    EXPECT_FALSE(panel().admit(v6(text.c_str()), wrong, t0));
  }
  ASSERT_EQ(log_lines(), std::vector<std::string>{
                             "moderation panel: 2001:db8:0:5::10 sent 10 wrong keys and is refused for 15 minutes"});
  EXPECT_FALSE(panel().admit(v6("2001:db8:0:5:ffff:ffff:ffff:ffff"), right, t0));
  EXPECT_TRUE(panel().admit(v6("2001:db8:0:6::1"), right, t0));
  EXPECT_TRUE(panel().admit(v6("2001:db8:0:4::1"), right, t0));

  // An IPv4 address counts alone, in either form.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(panel().admit(protocol::IpAddress::v4(10, 1, 2, 3), wrong, t0));
  EXPECT_FALSE(panel().admit(v6("::ffff:10.1.2.3"), wrong, t0));
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_FALSE(panel().admit(protocol::IpAddress::v4(10, 1, 2, 3), right, t0));
  EXPECT_TRUE(panel().admit(protocol::IpAddress::v4(10, 1, 2, 4), right, t0));
}

// Distinct IPv4 addresses, one per index.
protocol::IpAddress nth(int i) {
  return protocol::IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(i));
}

TEST_F(PanelHttp, AFullStrikeTableForgetsTheOldestUnlockedEntry) {
  const Instant t0 = Clock::now();
  const std::string wrong = "key=nope";
  const std::string right = "key=" + std::string(key_text);
  // The oldest entry is locked; the next oldest has nine strikes.
  for (int i = 0; i < 10; ++i) panel().admit(nth(0), wrong, t0);
  for (int i = 0; i < 9; ++i) panel().admit(nth(1), wrong, t0 + 1ms);
  for (int i = 2; i < static_cast<int>(max_strike_addresses); ++i) panel().admit(nth(i), wrong, t0 + 2ms);
  // A newcomer takes the place of the nine strikes, not of the lock.
  panel().admit(nth(999999), wrong, t0 + 3ms);
  EXPECT_FALSE(panel().admit(nth(1), wrong, t0 + 4ms));
  EXPECT_TRUE(panel().admit(nth(1), right, t0 + 4ms)) << "nine old strikes plus one were ten";
  EXPECT_FALSE(panel().admit(nth(0), right, t0 + 4ms)) << "a locked entry was forgotten";
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(PanelHttp, AStrikeTableFullOfLocksTracksNoNewcomer) {
  const Instant t0 = Clock::now();
  const std::string wrong = "key=nope";
  const std::string right = "key=" + std::string(key_text);
  const int n = static_cast<int>(max_strike_addresses);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 10; ++k) panel().admit(nth(i), wrong, t0 + std::chrono::microseconds(i));
  }
  ASSERT_EQ(log_lines().size(), max_strike_addresses);
  // Rotating through new addresses frees nobody, and the newcomer is not
  // counted: it is not locked out.
  for (int k = 0; k < 12; ++k) EXPECT_FALSE(panel().admit(nth(n), wrong, t0 + 1s));
  EXPECT_TRUE(panel().admit(nth(n), right, t0 + 1s));
  for (int i : {0, n / 2, n - 1}) EXPECT_FALSE(panel().admit(nth(i), right, t0 + 1s)) << i;
  EXPECT_EQ(log_lines().size(), max_strike_addresses);

  // Once the locks run out, the newcomer is counted again.
  const Instant later = t0 + strike_memory + 1s;
  EXPECT_TRUE(panel().admit(nth(0), right, later));
  for (int k = 0; k < 10; ++k) EXPECT_FALSE(panel().admit(nth(n), wrong, later));
  EXPECT_FALSE(panel().admit(nth(n), right, later));
  EXPECT_EQ(log_lines().back(),
            "moderation panel: " + nth(n).to_string() + " sent 10 wrong keys and is refused for 15 minutes");
}

TEST(PanelSlots, PlacesAreCountedInAllAndByLimitKeyAndTheLastIsKeptForModerators) {
  Slots slots;
  auto v6 = [](const char* text) { return *protocol::IpAddress::parse(text); };
  std::vector<Slots::Slot> held;
  auto take = [&](const protocol::IpAddress& client, bool privileged = false) {
    auto slot = slots.take(client, privileged);
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value();
  };
  // Two per /64, whatever the interface bits.
  EXPECT_TRUE(take(v6("2001:db8:0:1::1")));
  EXPECT_TRUE(take(v6("2001:db8:0:1::2")));
  EXPECT_FALSE(take(v6("2001:db8:0:1:ffff::3")));
  EXPECT_TRUE(take(v6("2001:db8:0:2::1")));
  // Two per IPv4 address, in either form.
  EXPECT_TRUE(take(protocol::IpAddress::v4(10, 0, 0, 1)));
  EXPECT_TRUE(take(v6("::ffff:10.0.0.1")));
  EXPECT_FALSE(take(protocol::IpAddress::v4(10, 0, 0, 1)));
  // A moderator's request is not held to its key's share.
  EXPECT_TRUE(take(protocol::IpAddress::v4(10, 0, 0, 1), true));
  for (std::uint8_t i = 2; held.size() < max_in_service - reserved_in_service; ++i) {
    ASSERT_TRUE(take(protocol::IpAddress::v4(10, 0, 1, i)));
  }
  // The last place is a moderator's only.
  EXPECT_FALSE(take(protocol::IpAddress::v4(10, 0, 2, 1)));
  EXPECT_TRUE(take(protocol::IpAddress::v4(10, 0, 2, 1), true));
  ASSERT_EQ(slots.in_service(), max_in_service);
  EXPECT_FALSE(take(protocol::IpAddress::v4(10, 0, 2, 2), true));

  // A moved slot is released once, by its last holder.
  Slots::Slot moved = std::move(held.front());
  held.erase(held.begin());
  EXPECT_EQ(slots.in_service(), max_in_service);
  moved.release();
  moved.release();
  EXPECT_EQ(slots.in_service(), max_in_service - 1);
  EXPECT_FALSE(take(v6("2001:db8:0:1::3")));
  EXPECT_TRUE(take(v6("2001:db8:0:1::3"), true));
  held.clear();
  EXPECT_EQ(slots.in_service(), 0u);
}

TEST(PanelUnfinished, ANewcomerMakesRoomAtTheExpenseOfTheClientHoldingMost) {
  const protocol::IpAddress a = protocol::IpAddress::v4(10, 0, 0, 1), b = protocol::IpAddress::v4(10, 0, 0, 2),
                            c = protocol::IpAddress::v4(10, 0, 0, 3);
  struct Case {
    const char* what;
    std::vector<protocol::IpAddress> open;  // oldest first
    protocol::IpAddress newcomer;
    std::optional<int> leaves;  // the fd (its index in `open`) that gives way
  };
  const std::vector<Case> cases = {
      {"room left", {a, b}, c, std::nullopt},
      {"own share full: its own oldest", {b, a, b, a, a}, a, 1},
      {"own share full, table full", {a, b, b, c, b, a}, b, 1},
      {"table full: the oldest of the key holding most", {b, a, c, a, c, a}, c, 1},
      {"table full, a tie: the oldest of the tied keys", {c, a, b, a, b, c}, a, 0},
      {"table full, the newcomer's key holds most", {a, b, c, a, b, a}, a, 0},
  };
  for (const Case& k : cases) {
    Unfinished table(6, 3);
    for (std::size_t i = 0; i < k.open.size(); ++i) {
      Unfinished::Reading r;
      r.fd = static_cast<int>(i);
      r.key = k.open[i];
      table.add(std::move(r));
    }
    auto gone = table.make_room(k.newcomer);
    ASSERT_EQ(gone.has_value(), k.leaves.has_value()) << k.what;
    if (gone) {
      EXPECT_EQ(gone->fd, *k.leaves) << k.what;
      EXPECT_EQ(table.size(), k.open.size() - 1) << k.what;
    }
  }
}

TEST(PanelUnfinished, TheHeaderDeadlineHoldsUntilTheHeaderBlockHasArrived) {
  Unfinished table;
  const Instant t0 = Clock::now();
  Unfinished::Reading r;
  r.header_by = t0 + 2s;
  r.whole_by = t0 + 10s;
  EXPECT_EQ(Unfinished::deadline(r), t0 + 2s);
  r.head_arrived = true;
  EXPECT_EQ(Unfinished::deadline(r), t0 + 10s);
  table.add(r);
  r.head_arrived = false;
  table.add(r);
  EXPECT_EQ(table.next_deadline(), t0 + 2s);
}

// Requests that wait for a silent loop hold their places: `count` stats
// requests from 127.0.0.2 upward, two an address.
std::vector<std::unique_ptr<Client>> hold_places(PatientPanel& p, std::size_t count) {
  p.loop->set_silent(true);
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / 2);
    held.push_back(std::make_unique<Client>(p.port, from.c_str()));
    held.back()->write(get("/serverstats"));
  }
  return held;
}

TEST(PanelPlaces, OneClientHoldsTwoPlacesAndOthersAreStillServed) {
  PatientPanel p;
  auto held = hold_places(p, 2);
  ASSERT_TRUE(p.in_service(2));
  // A third request from the same address is closed at once, unanswered.
  Client third(p.port, "127.0.0.2");
  third.write(get("/nowhere"));
  auto r = third.read();
  EXPECT_TRUE(r.raw.empty());
  EXPECT_TRUE(r.closed);
  // Another address is served while the two are held.
  EXPECT_EQ(Client(p.port, "127.0.0.3").send(get("/nowhere")).status, 404);
  EXPECT_EQ(Client(p.port, "127.0.0.1").send(get("/nowhere")).status, 404);
  // The held ones are answered once the loop answers.
  p.loop->answer_held();
  for (auto& c : held) EXPECT_EQ(c->read().status, 200);
}

TEST(PanelPlaces, APlaceIsFreeAsSoonAsItsClientSeesTheConnectionEnd) {
  // All but one of the places open to anyone are held (two each by six
  // addresses, one each by two more), so the last of those two addresses'
  // next request gets the last open place, both in all and of its own share.
  // Each request reads its answer to the end and connects again at once: it
  // must always find the place free again, also after an answer given before
  // the request was read (400).
  PatientPanel p;
  auto held = hold_places(p, 12);
  for (const char* from : {"127.0.0.8", "127.0.0.9"}) {
    held.push_back(std::make_unique<Client>(p.port, from));
    held.back()->write(get("/serverstats"));
  }
  ASSERT_TRUE(p.in_service(max_in_service - reserved_in_service - 1));
  int unanswered = 0;
  for (int i = 0; i < 300; ++i) {
    const bool bad = i % 3 == 2;
    auto r = Client(p.port, "127.0.0.9").send(bad ? std::string("GET  / HTTP/1.1\r\n\r\n") : get("/nowhere"));
    if (r.status != (bad ? 400 : 404)) ++unanswered;
  }
  EXPECT_EQ(unanswered, 0);
}

TEST(PanelPlaces, IdleAndTricklingConnectionsHoldNoPlace) {
  // Eight addresses hold two connections each that have sent part of their
  // header: none of them is in service, and a reader from another address
  // gets the stats document while they wait.
  PatientPanel p;
  std::vector<std::unique_ptr<Client>> trickling;
  for (int a = 0; a < 8; ++a) {
    const std::string from = "127.0.3." + std::to_string(1 + a);
    for (int c = 0; c < 2; ++c) {
      trickling.push_back(std::make_unique<Client>(p.port, from.c_str()));
      trickling.back()->write("GET /serverstats HTTP/1.1\r\nX-Slow: ");
    }
  }
  ASSERT_TRUE(p.unfinished(16));
  EXPECT_EQ(p.panel->occupancy.slots.in_service(), 0u);
  EXPECT_EQ(Client(p.port, "127.0.0.1").send(get("/serverstats")).status, 200);
  EXPECT_EQ(p.panel->occupancy.unfinished(), 16u);
  // Each is served once its request is whole.
  trickling.front()->write("1\r\n\r\n");
  EXPECT_EQ(trickling.front()->read().status, 200);
}

TEST(PanelPlaces, UnfinishedConnectionsAreCappedByClientOldestFirst) {
  PatientPanel p;
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < max_unfinished_per_key; ++i) {
    idle.push_back(std::make_unique<Client>(p.port, "127.0.4.1"));
    idle.back()->write("GET /");
  }
  ASSERT_TRUE(p.unfinished(max_unfinished_per_key));
  // One more from the same address: the oldest gives way, unanswered.
  Client newest(p.port, "127.0.4.1");
  newest.write("GET /");
  auto r = idle.front()->read();
  EXPECT_TRUE(r.raw.empty());
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(p.unfinished(max_unfinished_per_key));
  newest.write("serverstats HTTP/1.1\r\n\r\n");
  EXPECT_EQ(newest.read().status, 200);
  idle[1]->write("serverstats HTTP/1.1\r\n\r\n");
  EXPECT_EQ(idle[1]->read().status, 200);
}

TEST_F(PanelHttp, AHeaderStillArrivingAtItsDeadlineIsClosedUnanswered) {
  panel().timing.header_deadline = 300ms;
  panel().timing.request_deadline = 30s;
  panel().timing.io_timeout = 30s;
  // A byte every 20 ms, for at most 10 s: the header never ends.
  Client trickler(port());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string head = "GET /serverstats HTTP/1.1\r\nX-Trickle: " + std::string(500, 'a');
    for (std::size_t i = 0; i < head.size() && !stop; ++i) {
      trickler.write(head.substr(i, 1));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto r = trickler.read();
  stop = true;
  writer.join();
  EXPECT_TRUE(r.raw.empty());
  EXPECT_TRUE(r.closed);

  // A header that has arrived lets the body take longer than the header's
  // deadline.
  Client slow_body(port());
  slow_body.write("POST /serverstats HTTP/1.1\r\nContent-Length: 3\r\n\r\na");
  ASSERT_TRUE(eventually([&] { return panel().occupancy.unfinished() == 1; }));
  std::this_thread::sleep_for(400ms);  // past the header deadline, on purpose
  slow_body.write("bc");
  EXPECT_EQ(slow_body.read().status, 405);
}

TEST_F(PanelHttp, WithoutAKeyOnlyTheStatsAreServed) {
  auto [tx, rx] = host::channel::make<Request>();
  FakeLoop other(std::move(rx));
  auto p = std::make_shared<Panel>(std::move(tx), nullptr, std::nullopt, std::array<std::uint8_t, 32>{});
  p->timing = quick_timing();
  auto bound = start(protocol::SocketAddress{protocol::IpAddress::v4(127, 0, 0, 1), 0}, p);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(Client(bound->port).send(get(panel_link())).status, 404);
  EXPECT_EQ(Client(bound->port).send(get("/serverstats")).status, 200);
  // Without a key nothing is counted or logged.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Client(bound->port).send(get("/moderationpanel")).status, 404);
}

TEST(PanelPlaces, PastTheOpenPlacesARequestIsClosedAtOnceButAKeyedOneTakesTheLast) {
  constexpr std::string_view key = "patient-panel-key-0123456789";
  PatientPanel p(key);
  auto held = hold_places(p, max_in_service - reserved_in_service);
  ASSERT_TRUE(p.in_service(max_in_service - reserved_in_service));
  // Every open place is held; a request without the key gets nothing, even
  // one with a wrong key.
  for (const std::string target : {"/serverstats", "/moderationpanel?key=wrong-key-0123456789"}) {
    Client extra(p.port, "127.0.0.20");
    extra.write(get(target));
    auto r = extra.read();
    EXPECT_TRUE(r.raw.empty()) << target;
    EXPECT_TRUE(r.closed) << target;
  }
  // The moderator's request takes the kept place.
  Client moderator(p.port, "127.0.0.20");
  moderator.write(get("/moderationpanel?key=" + std::string(key)));
  ASSERT_TRUE(p.in_service(max_in_service));

  // Once the loop answers, every held request is served, and requests are
  // served again at once.
  p.loop->answer_held();
  EXPECT_EQ(moderator.read().status, 200);
  for (auto& c : held) EXPECT_EQ(c->read().status, 200);
  EXPECT_EQ(Client(p.port, "127.0.0.20").send(get("/serverstats")).status, 200);
}

TEST(PanelPlaces, ASignedInSessionOrTheAdminKeyInASignInFormTakesTheKeptPlace) {
  constexpr std::string_view key = "patient-panel-key-0123456789";
  PatientPanel p(key);
  const std::string origin = "http://127.0.0.1:" + std::to_string(p.port);
  const std::string navigation = "Host: 127.0.0.1:" + std::to_string(p.port) +
                                 "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"
                                 "Sec-Fetch-Dest: document\r\n";
  auto request = [](std::string_view method, std::string_view headers, std::string_view body) {
    return std::string(method) + " /moderationpanel HTTP/1.1\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  auto sign_in = [&](std::string_view presented) {
    return request("POST", navigation + "Origin: " + origin + "\r\n", "action=sign-in&key=" + std::string(presented));
  };
  auto opened = Client(p.port).send(sign_in(key));
  ASSERT_EQ(opened.status, 303);
  const std::string set = opened.header("Set-Cookie");
  const std::string cookie = set.substr(0, set.find(';'));

  auto held = hold_places(p, max_in_service - reserved_in_service);
  ASSERT_TRUE(p.in_service(max_in_service - reserved_in_service));
  // A cookie of no live session, and a wrong key in the sign-in form, are
  // no moderator's.
  for (const std::string& extra :
       {request("GET", navigation + "Cookie: tarvo2_panel=00112233\r\n", ""), sign_in("wrong-key-0123456789")}) {
    Client other(p.port, "127.0.0.20");
    other.write(extra);
    auto r = other.read();
    EXPECT_TRUE(r.raw.empty()) << extra;
    EXPECT_TRUE(r.closed) << extra;
  }
  // The admin key in the sign-in form takes the kept place (and gives it
  // back once answered) ...
  EXPECT_EQ(Client(p.port, "127.0.0.20").send(sign_in(key)).status, 303);
  // ... and so does the signed-in session's page, from any address.
  Client session(p.port, "127.0.0.21");
  session.write(request("GET", navigation + "Cookie: " + cookie + "\r\n", ""));
  ASSERT_TRUE(p.in_service(max_in_service));
  p.loop->answer_held();
  const Reply page = session.read();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Signed in as admin"), std::string::npos);
  for (auto& c : held) EXPECT_EQ(c->read().status, 200);
}

TEST_F(PanelHttp, StartReportsABindFailure) {
  auto [tx, rx] = host::channel::make<Request>();
  auto taken = start(protocol::SocketAddress{protocol::IpAddress::v4(127, 0, 0, 1), port()}, std::nullopt, tx, nullptr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Address already in use");
}

}  // namespace
}  // namespace tarvo2::host::panel
