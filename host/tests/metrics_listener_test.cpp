// The metrics listener: /metrics alone, GET and HEAD, with places of its own;
// and HEAD /metrics on the panel.
#include "metrics_listener.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel_fixture.hpp"

namespace tarvo2::host::metrics {
namespace {

using namespace std::chrono_literals;
using host::panel::paneltest::Client;
using host::panel::paneltest::Reply;

std::shared_ptr<Board> make_board() {
  auto board = std::make_shared<Board>(BuildInfo{"tarvo2-server", "0.3.3", "0a1b2c3d"});
  LoopFigures figures;
  figures.connection_limit = 512;
  board->publish(figures, Clock::now());
  return board;
}

// A listener on 127.0.0.1 with a port of its own.
std::uint16_t start(std::shared_ptr<Board> board, host::panel::Timing timing = {}) {
  auto bound =
      start_listener(protocol::SocketAddress{protocol::IpAddress::v4(127, 0, 0, 1), 0, 0, 0}, std::move(board), timing);
  EXPECT_TRUE(bound) << bound.error();
  return bound ? bound->port : 0;
}

Reply ask(std::uint16_t port, const std::string& request) { return Client(port).send(request); }

TEST(MetricsListener, ServesMetricsOnGetAndItsHeadOnHead) {
  const std::uint16_t port = start(make_board());
  ASSERT_NE(port, 0);

  Reply get = ask(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.status, 200) << get.raw;
  EXPECT_EQ(get.header("Content-Type"), content_type);
  EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_NE(get.body.find("\ntarvo2_connections_max 512\n"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find("\nprocess_resident_memory_bytes "), std::string::npos) << get.body;

  // The same head, Content-Length of the text included, and no body.
  Reply head = ask(port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.status, 200) << head.raw;
  EXPECT_EQ(head.header("Content-Type"), content_type);
  EXPECT_GT(std::stoul("0" + head.header("Content-Length")), 1000u) << head.raw;
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(head.closed);

  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
      {"GET /serverstats HTTP/1.1\r\n\r\n", 404},
      {"GET /moderationpanel HTTP/1.1\r\n\r\n", 404},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(port, c.request).status, c.status) << c.request;
}

// Clients that connect and send nothing hold every place: a further one is
// closed unanswered, and once they go the listener answers again.
TEST(MetricsListener, HoldsAtMostItsOwnPlaces) {
  const std::uint16_t port = start(make_board(), host::panel::Timing{60s, 60s, 2s, 50ms});
  ASSERT_NE(port, 0);
  {
    std::vector<std::unique_ptr<Client>> holders;
    for (std::size_t i = 0; i < listener_in_service; ++i) holders.push_back(std::make_unique<Client>(port));
    Reply refused = ask(port, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.status, 0) << refused.raw;
    EXPECT_TRUE(refused.closed);
  }
  // A place comes back when its holder's request ends; that takes the
  // listener a moment after the close.
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = ask(port, "GET /metrics HTTP/1.1\r\n\r\n").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(MetricsListener, AnAddressInUseIsAnError) {
  auto first = start_listener(protocol::SocketAddress{protocol::IpAddress::v4(127, 0, 0, 1), 0, 0, 0}, make_board());
  ASSERT_TRUE(first);
  auto second = start_listener(*first, make_board());
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().empty());
}

// The panel's own /metrics answers HEAD the same way, and writes no body.
TEST(MetricsListener, PanelAnswersHeadOfMetrics) {
  auto [requests, unused] = host::channel::make<host::panel::Request>();
  host::panel::Panel p(std::move(requests), {}, std::nullopt, {});
  p.board = make_board();
  host::panel::HttpRequest head{"HEAD", "/metrics", "", "", false, {}};
  host::panel::Response r = p.route(head, protocol::IpAddress::v4(127, 0, 0, 1), Clock::now());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.head_only);
  const std::string written = host::panel::write(r);
  EXPECT_TRUE(written.ends_with("\r\n\r\n")) << written;
  EXPECT_NE(written.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(p.route(host::panel::HttpRequest{"PUT", "/metrics", "", "", false, {}},
                    protocol::IpAddress::v4(127, 0, 0, 1), Clock::now())
                .status,
            405);
}

}  // namespace
}  // namespace tarvo2::host::metrics
