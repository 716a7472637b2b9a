// Connections in the core: Connect handling and its limits (per host, by
// limit key: connections, the Connect budget, the log-line budget), datagram
// routing, time-outs, the sign-in deadline, in-game inactivity, ids and IP
// bans, and the polling and time-out work of update happening at the right
// instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core.hpp"
#include "core_access.hpp"
#include "core_harness.hpp"
#include "frame_history.hpp"
#include "skater_frames.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using harness::address_v4;
using harness::CoreAccess;
using harness::CoreHarness;

protocol::transport::Kind kind_of(const protocol::codec::Bytes& d) {
  return static_cast<protocol::transport::Kind>(d.at(3));
}

client::Client new_client(const CoreHarness& h) { return *client::Client::create(h.core.build()); }

// What one fresh client's Connect from `from` gets.
enum class Answer { accept, refused, bad_proof, none };

Answer answer_of(const core::Outbox& out) {
  if (out.empty()) return Answer::none;
  const protocol::codec::Bytes& last = out.back().second;
  if (kind_of(last) == protocol::transport::Kind::accept) return Answer::accept;
  const std::optional<protocol::transport::Reject> r = protocol::transport::parse_reject(last);
  if (r && r->reason == 4) return Answer::bad_proof;
  return r && r->reason == 2 ? Answer::refused : Answer::none;
}

// Delivers the client's first keep-alive, which it sends 250 ms after the
// Accept when it has nothing to say, at the core's present instant: the
// proof of its return path that makes its connection.
void prove(CoreHarness& h, client::Client& c, const protocol::SocketAddress& from) {
  for (const protocol::codec::Bytes& d : c.poll(h.now + protocol::transport::keep_alive_interval)) h.inject(from, d);
}

// What `c`'s Connect from `from` gets; an accepted client then proves its
// return path, so that its connection is made (and the connection it
// replaces, if any, closed). `id` is the accepted connection's.
struct Connected {
  Answer answer = Answer::none;
  std::uint32_t id = 0;
};
Connected connect_client(CoreHarness& h, client::Client& c, const protocol::SocketAddress& from) {
  h.inject(from, c.connect_datagram());
  const core::Outbox out = h.core.take_outbox();
  Connected r{answer_of(out)};
  if (r.answer != Answer::accept) return r;
  for (const auto& [to, d] : out) c.receive(d, h.now);
  r.id = c.id;
  prove(h, c, from);
  return r;
}

Answer connect_once(CoreHarness& h, const protocol::SocketAddress& from) {
  client::Client c = new_client(h);
  return connect_client(h, c, from).answer;
}

TEST(Connections, ConnectIsAcceptedOnceAndARepeatGetsTheVerySameAccept) {
  CoreHarness h;
  const protocol::SocketAddress a = address_v4(1, 5000);
  client::Client c = new_client(h);
  h.inject(a, c.connect_datagram());
  core::Outbox first = h.core.take_outbox();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, a);
  EXPECT_EQ(kind_of(first[0].second), protocol::transport::Kind::accept);

  h.inject(a, c.connect_datagram());
  core::Outbox again = h.core.take_outbox();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].second, first[0].second);
  EXPECT_EQ(h.core.unproven(), 1u);

  c.receive(first[0].second, h.now);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.id, 1u);
  // The connection is made, and logged, once the client proves that it
  // got the Accept; a repeat then still gets the same Accept.
  EXPECT_TRUE(h.connections().empty());
  prove(h, c, a);
  EXPECT_EQ(h.connections().size(), 1u);
  EXPECT_TRUE(h.logged("connection 1 from 10.0.0.1:5000"));
  h.inject(a, c.connect_datagram());
  again = h.core.take_outbox();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].second, first[0].second);
}

TEST(Connections, AConnectOfAnotherBuildIsRejectedWithReason4) {
  CoreHarness h;
  protocol::crypto::Key other{};
  other[0] = 7;
  client::Client c = *client::Client::create(protocol::crypto::Build(other));
  h.inject(address_v4(1, 5000), c.connect_datagram());
  core::Outbox out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  c.receive(out[0].second, h.now);
  EXPECT_EQ(c.status(), client::Client::Status::rejected);
  EXPECT_EQ(c.reject_reason, 4);
  EXPECT_TRUE(h.connections().empty());
}

TEST(Connections, ShortForeignAndOldVersionDatagrams) {
  CoreHarness h;
  client::Client c = new_client(h);
  const protocol::codec::Bytes good = c.connect_datagram();
  struct Case {
    const char* what;
    protocol::codec::Bytes datagram;
    std::optional<std::uint8_t> reject;  // expected Reject reason, none: no answer
  };
  protocol::codec::Bytes old_version = good;
  old_version[2] = 14;
  protocol::codec::Bytes bad_magic = good;
  bad_magic[0] = 0x33;
  std::vector<Case> cases = {
      {"59-byte Connect", protocol::codec::Bytes(good.begin(), good.begin() + 59), std::nullopt},
      {"version 14 Connect", old_version, 1},
      {"version 14 Connect of 12 bytes", protocol::codec::Bytes(old_version.begin(), old_version.begin() + 12), 1},
      {"version 14 Connect of 11 bytes", protocol::codec::Bytes(old_version.begin(), old_version.begin() + 11),
       std::nullopt},
      {"another magic", bad_magic, std::nullopt},
      {"three bytes", protocol::codec::Bytes{0x32, 0x54, 0x0F}, std::nullopt},
      {"an Accept sent to the server", protocol::codec::Bytes{0x32, 0x54, 0x0F, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt},
      {"an unknown kind", protocol::codec::Bytes{0x32, 0x54, 0x0F, 9, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"a Data datagram of 7 bytes", protocol::codec::Bytes{0x32, 0x54, 0x0F, 3, 1, 0, 0}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    h.inject(address_v4(1, 5000), k.datagram);
    core::Outbox out = h.core.take_outbox();
    if (k.reject) {
      ASSERT_EQ(out.size(), 1u);
      const std::optional<protocol::transport::Reject> r = protocol::transport::parse_reject(out[0].second);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->reason, *k.reject);
      EXPECT_EQ(r->token, c.token());
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(h.connections().empty());
  }
}

TEST(Connections, ANewTokenFromTheSameAddressReplacesTheConnectionOnceProven) {
  CoreHarness h;
  const protocol::SocketAddress a = address_v4(1, 5000);
  auto& old = h.player("Ann", a);
  ASSERT_TRUE(old.client.user_id);
  const std::uint32_t old_id = old.client.id;

  client::Client fresh = new_client(h);
  h.inject(a, fresh.connect_datagram());
  core::Outbox out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind_of(out[0].second), protocol::transport::Kind::accept);
  EXPECT_TRUE(h.connections().contains(old_id));
  fresh.receive(out[0].second, h.now);

  // The new client's first datagram makes its connection: the old one's
  // Disconnect goes out.
  prove(h, fresh, a);
  out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind_of(out[0].second), protocol::transport::Kind::disconnect);
  old.client.receive(out[0].second, h.now);
  EXPECT_EQ(old.client.disconnect_reason, 1);
  EXPECT_TRUE(h.logged("connection " + std::to_string(old_id) + " closed (reason 1)"));
  EXPECT_EQ(h.connections().size(), 1u);
  EXPECT_FALSE(h.connections().contains(old_id));
  EXPECT_EQ(h.connections().by_address().at(a), fresh.id);
}

TEST(Connections, EightPerAddressAnd512InAll) {
  CoreHarness h;
  auto connect_from = [&](const protocol::SocketAddress& a) {
    return connect_once(h, a) == Answer::accept ? protocol::transport::Kind::accept
                                                : protocol::transport::Kind::connect;
  };
  auto reject_reason = [&](const protocol::SocketAddress& a) -> std::optional<std::uint8_t> {
    client::Client c = new_client(h);
    h.inject(a, c.connect_datagram());
    core::Outbox out = h.core.take_outbox();
    if (out.size() != 1) return std::nullopt;
    const auto r = protocol::transport::parse_reject(out[0].second);
    return r ? std::optional<std::uint8_t>(r->reason) : std::nullopt;
  };

  for (std::uint16_t port = 1; port <= 8; ++port)
    ASSERT_EQ(connect_from(address_v4(1, port)), protocol::transport::Kind::accept);
  EXPECT_EQ(reject_reason(address_v4(1, 9)), 2);
  EXPECT_EQ(h.connections().size(), 8u);

  // Up to 512 from other addresses (8 each, each of its own /24, so that
  // the subnet cap stays out of it), then the 513th is refused.
  std::uint8_t host = 2;
  std::uint16_t port = 1;
  while (h.connections().size() < 512) {
    protocol::SocketAddress from = address_v4(1, port, 11);
    from.ip.bytes[2] = host;
    ASSERT_EQ(connect_from(from), protocol::transport::Kind::accept);
    if (++port > 8) {
      port = 1;
      ++host;
    }
  }
  EXPECT_EQ(reject_reason(address_v4(250, 1, 12)), 2);
  EXPECT_EQ(h.connections().size(), 512u);
}

TEST(Connections, DataFromAnotherPortIsIgnoredEvenIfItWouldOpen) {
  CoreHarness h;
  const protocol::SocketAddress a = address_v4(1, 5000);
  auto& p = h.connect(a);
  ASSERT_TRUE(p.client.connected());
  p.client.send(protocol::SignIn{"Ann", "1.0"});
  const std::vector<protocol::codec::Bytes> datagrams = p.client.poll(h.now);
  ASSERT_EQ(datagrams.size(), 1u);

  protocol::SocketAddress other = a;
  other.port = 5001;
  h.inject(other, datagrams[0]);
  EXPECT_FALSE(h.connections().all().at(p.client.id).user);
  EXPECT_TRUE(h.core.take_outbox().empty());

  h.inject(a, datagrams[0]);
  EXPECT_TRUE(h.connections().all().at(p.client.id).user);
}

TEST(Connections, ReliableMessagesAreHandledBeforeUnreliableOnesOfTheSameDatagram) {
  CoreHarness h;
  auto& p = h.connect(address_v4(1, 5000));
  // A datagram whose unreliable Ping comes before the reliable SignIn: had
  // the Ping been handled first, it would have come before signing in. The
  // client's endpoint sends the SignIn as piece 0 (that datagram is lost),
  // so that it takes the server's acknowledgement of it.
  p.client.send(protocol::SignIn{"Ann", "1.0"});
  p.client.poll(h.now);
  protocol::codec::Writer w;
  w.raw(protocol::codec::Bytes{protocol::transport::magic0, protocol::transport::magic1,
                               protocol::transport::protocol_version, 3});
  w.u32(p.client.id);
  w.u32(0);  // acknowledgement
  w.u8(protocol::transport::chunk_unreliable);
  w.bytes(protocol::ClientMessage(protocol::Ping{5}).encode());
  w.u8(protocol::transport::chunk_reliable);
  w.u32(0);  // sequence
  w.u8(1);   // last piece
  w.bytes(protocol::ClientMessage(protocol::SignIn{"Ann", "1.0"}).encode());
  const std::optional<protocol::codec::Bytes> sealed =
      p.client.endpoint->session.seal(w.view(), protocol::transport::sealed_header_size);
  ASSERT_TRUE(sealed);
  h.inject(p.address, *sealed);
  h.settle();
  EXPECT_TRUE(p.client.user_id);
  EXPECT_EQ(p.client.take<protocol::Pong>(), (std::vector<protocol::Pong>{{5}}));
  EXPECT_TRUE(h.connections().contains(p.client.id));
}

TEST(Connections, AMessageThatDoesNotDecodeDropsTheConnection) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  const std::uint8_t unknown_tag[] = {25};
  p.client.send_bytes(unknown_tag);
  h.settle();
  EXPECT_TRUE(
      h.logged("connection 1 sent a message that does not decode (malformed online message: unknown client "
               "message): dropped"));
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
  EXPECT_EQ(p.client.disconnect_reason, 1);
  EXPECT_TRUE(h.connections().empty());
}

TEST(Connections, AClientDisconnectClosesWithReason0) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  const std::optional<protocol::codec::Bytes> bye = p.client.disconnect(0);
  ASSERT_TRUE(bye);
  h.inject(p.address, *bye);
  EXPECT_TRUE(h.logged("connection 1 closed (reason 0)"));
  EXPECT_TRUE(h.connections().empty());
  EXPECT_TRUE(h.connections().by_address().empty());
}

TEST(Connections, DisconnectAllTellsEveryConnectionAndCountsClosesByReason) {
  CoreHarness h;
  std::vector<std::pair<std::uint64_t, bool>> players;
  h.core.set_player_hook([&](std::uint64_t user, bool signed_in) { players.emplace_back(user, signed_in); });
  auto& ann = h.player("Ann", address_v4(1, 5000));
  auto& bob = h.player("Bob", address_v4(2, 5000));
  h.send(ann, harness::freeskate_game());
  h.send(bob, harness::freeskate_game());
  auto& idle = h.connect(address_v4(3, 5000));  // connected, never signed in
  ASSERT_EQ(players.size(), 2u);
  const std::uint64_t ann_id = players[0].first, bob_id = players[1].first;

  // One closes itself first: counted under its own reason 0 as well.
  const std::optional<protocol::codec::Bytes> bye = bob.client.disconnect(0);
  ASSERT_TRUE(bye);
  h.inject(bob.address, *bye);
  EXPECT_EQ(h.core.closed_by_reason()[0], 1u);

  EXPECT_EQ(h.core.disconnect_all(0, h.now), 2u);
  h.pass();
  EXPECT_TRUE(h.connections().empty());
  EXPECT_TRUE(h.games().all().empty());
  EXPECT_EQ(ann.client.disconnect_reason, 0);
  EXPECT_EQ(idle.client.disconnect_reason, 0);
  EXPECT_EQ(h.core.closed_by_reason()[0], 3u);
  EXPECT_EQ(h.core.closed_by_reason()[1], 0u);
  // Each signed-in player went exactly once; the idle connection never was one.
  const std::vector<std::pair<std::uint64_t, bool>> expected = {
      {ann_id, true}, {bob_id, true}, {bob_id, false}, {ann_id, false}};
  EXPECT_EQ(players, expected);
  EXPECT_EQ(h.core.disconnect_all(0, h.now), 0u);
}

TEST(Connections, NoSignInWithinTenSecondsDropsWithReason8) {
  CoreHarness h;
  auto& p = h.connect(address_v4(1, 5000));
  h.advance(9950ms);
  EXPECT_EQ(h.connections().size(), 1u);
  h.advance(50ms);
  EXPECT_TRUE(h.connections().empty());
  EXPECT_TRUE(h.logged("connection 1 never signed in: dropped"));
  EXPECT_TRUE(h.logged("connection 1 closed (reason 8)"));
  EXPECT_EQ(p.client.disconnect_reason, 8);
}

TEST(Connections, TenSecondsOfSilenceDropsWithReason1) {
  CoreHarness h;
  h.player("Ann", address_v4(1, 5000));
  const core::Instant last = h.now;
  h.peers.clear();  // the client goes quiet; its datagrams now go nowhere
  h.core.update(last + 9999ms);
  EXPECT_EQ(h.connections().size(), 1u);
  h.core.update(last + 10s);
  EXPECT_TRUE(h.connections().empty());
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
}

TEST(Connections, TenSecondsWithAPieceUnacknowledgedDropsWithReason1) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  // The client keeps talking but acknowledges nothing the server sends from
  // now on: its datagrams are sealed before the server's message arrives.
  const std::uint32_t id = p.client.id;
  CoreAccess::send(h.core, id, protocol::Pong{1});
  h.core.update(h.now);  // first sent now
  h.core.take_outbox();
  const core::Instant sent = h.now;
  for (auto t = 1s; t <= 9s; t += 1s) {
    p.client.send(protocol::KeepAlive{}, false);
    for (const protocol::codec::Bytes& d : p.client.poll(sent + t)) h.core.receive(p.address, d, sent + t);
    h.core.update(sent + t);
    h.core.take_outbox();
  }
  EXPECT_EQ(h.connections().size(), 1u);
  h.core.update(sent + 10s);
  EXPECT_TRUE(h.connections().empty());
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
}

// A Data datagram of `p`'s connection that acknowledges `ack` and says
// nothing else, sealed with the client's session.
protocol::codec::Bytes acknowledgement(CoreHarness::Peer& p, std::uint32_t ack) {
  protocol::codec::Bytes plain;
  protocol::transport::append_header(plain, protocol::transport::Kind::data);
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(p.client.id >> (8 * i)));
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(ack >> (8 * i)));
  return *p.client.endpoint->session.seal(plain, protocol::transport::sealed_header_size);
}

protocol::Skater skater_of(std::size_t n) {
  return protocol::Skater{7, std::make_shared<const protocol::codec::Bytes>(n, std::uint8_t{0x5A})};
}

// A peer that takes nothing in: the message that would take its queue past
// 2 MiB is refused and the connection closes with reason 1 at once.
TEST(Connections, AQueuePastTwoMebibytesClosesWithReason1) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  const std::uint32_t id = p.client.id;
  for (int i = 0; i < 15; ++i) CoreAccess::send(h.core, id, skater_of(131072));
  h.core.update(h.now);
  ASSERT_EQ(h.connections().size(), 1u);
  EXPECT_GT(h.connections().all().at(id).endpoint.queued_bytes(), 15u * 131072);
  CoreAccess::send(h.core, id, skater_of(131072));
  CoreAccess::send(h.core, id, skater_of(131072));
  h.core.update(h.now);
  EXPECT_TRUE(h.connections().empty());
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
  EXPECT_EQ(h.core.closed_by_reason()[1], 1u);
  EXPECT_EQ(h.connections().memory().queued(), 0u);
}

// All queues together past 64 MiB: the largest go until they fit.
TEST(Connections, AllQueuesPastTheirBoundCloseTheLargest) {
  CoreHarness h;
  std::vector<std::uint32_t> ids;
  for (int a = 0; a < 5; ++a)
    for (int c = 0; c < 8; ++c)
      ids.push_back(h.connect(address_v4(static_cast<std::uint8_t>(a + 1), 5000 + c)).client.id);
  // Connection k queues 1.5 to 1.8 MB, the last eight 1.9 MB each: 68 MB in
  // all, past 64 MiB by less than one of the largest.
  for (std::size_t k = 0; k < ids.size(); ++k)
    for (std::size_t i = 0; i < (k < 32 ? 15 + k / 8 : 19); ++i) CoreAccess::send(h.core, ids[k], skater_of(100000));
  EXPECT_GT(h.connections().memory().queued(), core::limits::max_queued_total);
  h.core.update(h.now);
  EXPECT_LE(h.connections().memory().queued(), core::limits::max_queued_total);
  EXPECT_EQ(h.connections().size(), ids.size() - 1);
  // Only one of the largest went.
  for (std::size_t k = 0; k < 32; ++k) EXPECT_TRUE(h.connections().contains(ids[k])) << k;
  EXPECT_EQ(h.core.closed_by_reason()[1], 1u);
}

// A peer that acknowledges now and then keeps its oldest piece young by its
// first sending, but not by its queuing: pieces held back while others were
// in flight count from when they were queued.
TEST(Connections, ThePieceTimeOutCountsFromQueuing) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  const std::uint32_t id = p.client.id;
  const std::uint32_t first = h.connections().all().at(id).endpoint.next_send_seq;
  for (int i = 0; i < 3; ++i) CoreAccess::send(h.core, id, skater_of(100000));  // 300 pieces, 256 in flight
  for (int i = 0; i < 5; ++i) h.core.update(h.now);                             // 64 datagrams an update
  h.core.take_outbox();
  const core::Instant queued = h.now;
  const auto flying = static_cast<std::uint32_t>(h.connections().all().at(id).endpoint.in_flight());
  ASSERT_LT(flying, h.connections().all().at(id).endpoint.pending.size());
  // At 5 s those in flight are acknowledged: the rest go for the first time.
  h.core.receive(p.address, acknowledgement(p, first + flying), queued + 5s);
  h.core.update(queued + 5s);
  h.core.take_outbox();
  ASSERT_EQ(h.connections().size(), 1u);
  EXPECT_EQ(h.connections().all().at(id).endpoint.oldest_unacked_sent(), queued + 5s);
  h.core.receive(p.address, acknowledgement(p, first + flying), queued + 9s);
  h.core.update(queued + 9999ms);
  EXPECT_EQ(h.connections().size(), 1u);
  h.core.update(queued + 10s);
  EXPECT_TRUE(h.connections().empty());
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
}

TEST(Connections, NoRandomSourceRefusesAndALowOrderKeyNeverMakesAConnection) {
  CoreHarness h;
  client::Client c = new_client(h);
  protocol::crypto::set_random_source([](std::span<std::uint8_t>) { return false; });
  h.inject(address_v4(1, 5000), c.connect_datagram());
  protocol::crypto::set_random_source(nullptr);
  EXPECT_TRUE(h.logged("no system random source: a connection refused"));
  core::Outbox out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(protocol::transport::parse_reject(out[0].second)->reason, 2);
  EXPECT_TRUE(h.connections().empty());

  // A well-proven Connect with a low-order key is accepted (the key
  // exchange waits for the client's first datagram), but no datagram can
  // ever prove it: there are no session keys to open one with.
  const protocol::crypto::PublicKey zero{};
  h.inject(address_v4(1, 5000), protocol::transport::connect_datagram(9, zero, h.core.build().connect_proof(9, zero)));
  out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(protocol::transport::parse_accept(out[0].second)->id, 1u);
  protocol::codec::Bytes claim(40, 0);
  std::copy_n(out[0].second.begin(), 4, claim.begin());
  claim[3] = static_cast<std::uint8_t>(protocol::transport::Kind::data);
  claim[4] = 1;  // connection 1
  h.inject(address_v4(1, 5000), claim);
  EXPECT_TRUE(h.core.take_outbox().empty());
  EXPECT_TRUE(h.connections().empty());
  EXPECT_EQ(h.connect(address_v4(1, 5000)).client.id, 2u);
}

protocol::SocketAddress address_v6(const char* ip, std::uint16_t port) {
  return protocol::SocketAddress{*protocol::IpAddress::parse(ip), port};
}

TEST(Connections, AHostsConnectBudgetDropsTheExcessUnansweredButNeverARetryOfAnAcceptedOne) {
  CoreHarness h;
  const protocol::SocketAddress first = address_v4(1, 1);
  client::Client kept = new_client(h);
  h.inject(first, kept.connect_datagram());
  const core::Outbox accepted = h.core.take_outbox();
  ASSERT_EQ(answer_of(accepted), Answer::accept);
  const std::uint32_t kept_id = protocol::transport::parse_accept(accepted.back().second)->id;
  kept.receive(accepted.back().second, h.now);
  prove(h, kept, first);
  // The budget holds 16: seven more connections, then eight refused for
  // the eight-connection limit.
  for (std::uint16_t port = 2; port <= 8; ++port) ASSERT_EQ(connect_once(h, address_v4(1, port)), Answer::accept);
  for (std::uint16_t port = 9; port <= 16; ++port) ASSERT_EQ(connect_once(h, address_v4(1, port)), Answer::refused);
  const std::size_t lines = h.log().size();

  EXPECT_EQ(connect_once(h, address_v4(1, 17)), Answer::none);
  EXPECT_EQ(h.core.connects_dropped(), 1u);
  // A new token from an address with a connection is dropped before it can
  // close that connection.
  EXPECT_EQ(connect_once(h, first), Answer::none);
  EXPECT_TRUE(h.connections().contains(kept_id));
  EXPECT_EQ(h.core.connects_dropped(), 2u);
  EXPECT_EQ(h.log().size(), lines) << "dropped Connects are not logged one by one";

  // A retry of an accepted Connect still gets its Accept.
  h.inject(first, kept.connect_datagram());
  const core::Outbox again = h.core.take_outbox();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].second, accepted.back().second);
  EXPECT_EQ(h.core.connects_dropped(), 2u);

  // Past the budget even a bad proof goes unanswered, unchecked. Elsewhere
  // it is answered, and spends nothing: only proven Connects do.
  protocol::codec::Bytes forged = new_client(h).connect_datagram();
  forged.back() ^= 1;
  h.inject(address_v4(1, 18), forged);
  EXPECT_TRUE(h.core.take_outbox().empty());
  EXPECT_EQ(h.core.connects_dropped(), 3u);
  for (int i = 0; i < 20; ++i) {
    h.inject(address_v4(2, 1), forged);
    ASSERT_EQ(answer_of(h.core.take_outbox()), Answer::bad_proof);
  }

  // Another host has its own budget; this one refills at two a second.
  EXPECT_EQ(connect_once(h, address_v4(2, 1)), Answer::accept);
  h.now += 400ms;
  EXPECT_EQ(connect_once(h, address_v4(1, 19)), Answer::none);
  h.now += 1s;
  EXPECT_EQ(connect_once(h, address_v4(1, 20)), Answer::refused);
  EXPECT_EQ(connect_once(h, address_v4(1, 21)), Answer::refused);
  EXPECT_EQ(connect_once(h, address_v4(1, 22)), Answer::none);
  EXPECT_EQ(h.core.connects_dropped(), 5u);
}

TEST(Connections, HostLimitsAndBansCountAnIpv6HostByItsSlash64) {
  struct Case {
    const char* what;
    protocol::SocketAddress one, other;  // other ports than `one` when the same address
    bool shared;
  } cases[] = {
      {"two ports of one IPv4 address", address_v4(1, 1), address_v4(1, 101), true},
      {"two IPv4 addresses", address_v4(1, 1), address_v4(2, 101), false},
      {"an IPv4 address and its mapped form", address_v4(1, 1), address_v6("::ffff:10.0.0.1", 101), true},
      {"two hosts of one IPv6 /64", address_v6("2001:db8:1:2::1", 1), address_v6("2001:db8:1:2:ffff:0:0:9", 101), true},
      {"hosts of neighbouring IPv6 /64s", address_v6("2001:db8:1:2::1", 1), address_v6("2001:db8:1:3::1", 101), false},
  };
  auto at = [](protocol::SocketAddress a, int n) {
    a.port = static_cast<std::uint16_t>(a.port + n);
    return a;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHarness h;
    // Eight connections between them, or eight each.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(connect_once(h, at(c.one, i)), Answer::accept);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(connect_once(h, at(c.other, i)), Answer::accept);
    EXPECT_EQ(connect_once(h, at(c.other, 4)), c.shared ? Answer::refused : Answer::accept);
    // One Connect budget between them, or one each: spend `one`'s.
    int answered = 0;
    for (int i = 5; i < 40 && connect_once(h, at(c.one, i)) != Answer::none; ++i) ++answered;
    EXPECT_EQ(answered, c.shared ? 7 : 12);
    EXPECT_EQ(connect_once(h, at(c.other, 5)), c.shared ? Answer::none : Answer::accept);
  }

  // An IP ban of an IPv6 address covers its /64, as the limits do.
  CoreHarness h;
  core::moderation::BanList ip_bans;
  ASSERT_TRUE(ip_bans.insert(*protocol::IpAddress::parse("2001:db8:1:2::1"), "Ann"));
  h.core.set_bans(core::moderation::BanKind::ip_bans, std::move(ip_bans));
  EXPECT_EQ(connect_once(h, address_v6("2001:db8:1:2::1", 1)), Answer::none);
  EXPECT_EQ(connect_once(h, address_v6("2001:db8:1:2::2", 1)), Answer::none);
  EXPECT_EQ(connect_once(h, address_v6("2001:db8:1:3::1", 1)), Answer::accept);
}

TEST(Connections, EightPlayersBehindOneAddressReconnectingTwiceMeetNoLimit) {
  CoreHarness h;
  std::vector<std::string> expected;
  std::vector<std::uint32_t> ids(8, 0);
  // Everyone connects, then reconnects with a new token after 1 s and again
  // after 5 s, each time replacing its own connection.
  for (core::Instant at : {h.now, h.now + 1s, h.now + 5s}) {
    h.now = at;
    h.core.update(h.now);
    for (std::uint16_t port = 1; port <= 8; ++port) {
      client::Client c = new_client(h);
      const Connected made = connect_client(h, c, address_v4(1, port));
      ASSERT_EQ(made.answer, Answer::accept) << "port " << port;
      std::uint32_t& id = ids[port - 1];
      if (id != 0) expected.push_back("connection " + std::to_string(id) + " closed (reason 1)");
      id = made.id;
      expected.push_back("connection " + std::to_string(id) + " from 10.0.0.1:" + std::to_string(port));
    }
  }
  EXPECT_EQ(h.log(), expected);
  h.now += 20s;
  h.core.update(h.now);  // every connection times out
  EXPECT_EQ(h.core.connects_dropped(), 0u);
  EXPECT_EQ(CoreAccess::address_limits(h.core).lines_suppressed(), 0u);
  for (const std::string& line : h.log()) EXPECT_FALSE(line.starts_with("connections from")) << line;
  for (std::uint32_t id : ids) EXPECT_TRUE(h.logged("connection " + std::to_string(id) + " closed (reason 1)"));
}

TEST(Connections, AConnectFloodsLogLinesCollapseIntoOneSummaryPerPeriod) {
  CoreHarness h;
  const protocol::SocketAddress flooder = address_v4(1, 5000);
  const core::Instant start = h.now;
  std::vector<std::uint32_t> accepted;
  int sent = 0;
  // Four new tokens every 250 ms for 10 s, each replacing the connection
  // made before it; an honest host connects in the middle of it.
  for (; h.now < start + 10s; h.now += 250ms) {
    h.core.update(h.now);
    for (int i = 0; i < 4; ++i, ++sent) {
      client::Client c = new_client(h);
      const Connected made = connect_client(h, c, flooder);
      if (made.answer == Answer::accept) accepted.push_back(made.id);
    }
    if (h.now == start + 5s) {
      ASSERT_EQ(connect_once(h, address_v4(2, 6000)), Answer::accept);
      EXPECT_TRUE(h.logged("connection " + std::to_string(h.connections().by_address().at(address_v4(2, 6000))) +
                           " from 10.0.0.2:6000"));
    }
  }
  // Each accepted Connect meant one line for itself and one for closing the
  // connection it replaced.
  const std::size_t meant = 2 * accepted.size() - 1;
  std::size_t written = 0;
  for (std::uint32_t id : accepted) {
    written += h.count_logged("connection " + std::to_string(id) + " from 10.0.0.1:5000");
    written += h.count_logged("connection " + std::to_string(id) + " closed (reason 1)");
  }
  EXPECT_LE(written, 40u + 2 * 10 + 1) << "a burst, then two lines a second";
  ASSERT_LT(written, meant);
  EXPECT_GT(sent, static_cast<int>(accepted.size()));

  for (; h.now < start + 30s; h.now += 250ms) h.core.update(h.now);
  std::vector<std::string> summaries;
  for (const std::string& line : h.log())
    if (line.starts_with("connections from")) summaries.push_back(line);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], "connections from 10.0.0.1: " + std::to_string(sent - accepted.size()) +
                              " connects over the limit dropped and " + std::to_string(meant - written) +
                              " connection lines not logged in 10 s");
  EXPECT_EQ(h.core.connects_dropped(), static_cast<std::uint64_t>(sent - accepted.size()));
}

TEST(Connections, TheTableOfHostsStaysBoundedAndForgetsIdleOnes) {
  CoreHarness h;
  // More /64s than the table holds, each once.
  for (std::uint32_t i = 0; i < core::AddressLimits::max_keys + 500; ++i) {
    std::array<std::uint8_t, 16> bytes{
        0x20, 0x01, 0x0d, 0xb8, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0,
        0,    0,    0,    0,    0, 1};
    ASSERT_NE(connect_once(h, protocol::SocketAddress{protocol::IpAddress::v6(bytes), 1}), Answer::none) << i;
    ASSERT_LE(CoreAccess::address_limits(h.core).size(), core::AddressLimits::max_keys);
  }
  // The server's line budget, which those hosts drew on, fills again.
  h.now += 2s;
  // A host whose budget is spent is answered again once it was quiet.
  for (std::uint16_t port = 1; port <= 16; ++port) connect_once(h, address_v4(1, port));
  ASSERT_EQ(connect_once(h, address_v4(1, 17)), Answer::none);
  h.now += core::AddressLimits::forget_after;
  // Summarises the dropped Connect and forgets the rest; the connections
  // that never signed in are dropped, which their hosts' lines note.
  h.core.update(h.now);
  EXPECT_TRUE(
      h.logged("connections from 10.0.0.1: 1 connects over the limit dropped and 0 connection lines not "
               "logged in 20 s"));
  EXPECT_TRUE(h.connections().empty());
  h.now += core::AddressLimits::forget_after;
  h.core.update(h.now);
  EXPECT_EQ(CoreAccess::address_limits(h.core).size(), 0u);
  EXPECT_EQ(connect_once(h, address_v4(1, 1)), Answer::accept);
}

// A custom game of challenge 42 created by `host`; its id.
std::uint32_t hosted_game(CoreHarness& h, CoreHarness::Peer& host) {
  h.send(host, harness::custom_game());
  return *CoreAccess::game_of(h.core, host.client.id);
}

// Ann's game of challenge 42, which Bob joined.
class AnnAndBobInAGame : public ::testing::Test {
 protected:
  void SetUp() override {
    h.send(bob, protocol::JoinLobby{game});
    ASSERT_EQ(h.games().find(game)->members.size(), 2u);
  }

  CoreHarness h;
  CoreHarness::Peer& ann = h.player("Ann", address_v4(1, 5000));
  CoreHarness::Peer& bob = h.player("Bob", address_v4(2, 5000));
  const std::uint32_t game = hosted_game(h, ann);
};

TEST_F(AnnAndBobInAGame, AnIdleMemberLeavesItsGameButStaysConnected) {
  ann.keep_alive = false;
  h.advance(1900ms);
  EXPECT_EQ(h.games().find(game)->members.size(), 2u);
  h.advance(200ms);
  EXPECT_TRUE(h.logged("Ann sent nothing for 2 s: kicked for inactivity"));
  EXPECT_EQ(ann.client.take<protocol::Removed>(), std::vector<protocol::Removed>{protocol::Removed{5}});
  const auto left = bob.client.take<protocol::PlayerLeft>();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].reason, 5);
  EXPECT_EQ(h.games().find(game)->members.size(), 1u);
  ASSERT_TRUE(h.connections().contains(ann.client.id));
  EXPECT_TRUE(h.connections().all().at(ann.client.id).user);
  EXPECT_FALSE(CoreAccess::game_of(h.core, ann.client.id));
}

// Each silent member is kicked at the very instant its silence reaches 2 s,
// whatever passes came before and whoever else was kicked first.
TEST_F(AnnAndBobInAGame, EachSilentMemberIsKickedAtItsOwnInstant) {
  auto fall_silent = [this](CoreHarness::Peer& p) {
    h.send(p, protocol::KeepAlive{}, false);
    p.keep_alive = false;
    return h.now;
  };
  auto pass_at = [this](core::Instant t) {
    h.now = t;
    h.settle();
  };
  auto kicked = [this](const char* name) {
    return h.logged(std::string(name) + " sent nothing for 2 s: kicked for inactivity");
  };
  const core::Instant ann_quiet = fall_silent(ann);
  h.advance(500ms, 100ms);
  const core::Instant bob_quiet = fall_silent(bob);
  h.advance(1400ms, 100ms);

  pass_at(ann_quiet + 2s - 1ns);
  EXPECT_FALSE(kicked("Ann"));
  pass_at(ann_quiet + 2s);
  EXPECT_TRUE(kicked("Ann"));
  EXPECT_FALSE(CoreAccess::game_of(h.core, ann.client.id));
  pass_at(bob_quiet + 2s - 1ns);
  EXPECT_FALSE(kicked("Bob"));
  EXPECT_EQ(CoreAccess::game_of(h.core, bob.client.id), game);
  pass_at(bob_quiet + 2s);
  EXPECT_TRUE(kicked("Bob"));
  EXPECT_FALSE(CoreAccess::game_of(h.core, bob.client.id));
}

// The kick does not depend on how the member came: one put into a game by
// hand into an idle core, and one whose last message came at an instant
// earlier than all before it (time driven backwards by hand), are kicked
// 2 s after their last message like any other.
TEST(Connections, HandMadeMembersAndEarlierInstantsAreKickedOnTime) {
  CoreHarness h;
  const core::Instant t = h.now;
  core::Game g;
  g.id = 9;
  g.attributes.version = "1.0";
  core::Member m;
  m.name = "Hal";
  m.user = 99;
  m.last_alive = t;
  g.members.push_back(std::move(m));
  CoreAccess::insert_game(h.core, std::move(g));
  const std::string hal = "Hal sent nothing for 2 s: kicked for inactivity";
  h.core.update(t + 2s - 1ns);
  EXPECT_EQ(h.count_logged(hal), 0u);
  h.core.update(t + 2s);
  EXPECT_EQ(h.count_logged(hal), 1u);
  CoreAccess::erase_games(h.core);

  auto& ann = h.player("Ann", address_v4(1, 5000));
  hosted_game(h, ann);
  ann.keep_alive = false;
  h.advance(1s);  // the core's next kick scan is now about 1 s away
  const core::Instant back = h.now - 10s;
  h.now = back;
  h.send(ann, protocol::KeepAlive{}, false);
  h.core.update(back + 2s - 1ns);
  EXPECT_FALSE(h.logged("Ann sent nothing for 2 s: kicked for inactivity"));
  h.core.update(back + 2s);
  EXPECT_TRUE(h.logged("Ann sent nothing for 2 s: kicked for inactivity"));
}

TEST(Connections, IdsWrapAroundSkippingZeroAndIdsInUse) {
  std::uint32_t counter = 0xFFFFFFFF;
  auto in_use = [](std::uint32_t id) { return id == 1; };
  EXPECT_EQ(core::next_id(counter, in_use), 0xFFFFFFFFu);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(core::next_id(counter, in_use), 2u);
  EXPECT_EQ(counter, 3u);

  CoreHarness h;
  CoreAccess::set_next_connection_id(h.core, 0xFFFFFFFF);
  EXPECT_EQ(h.connect(address_v4(1, 1)).client.id, 0xFFFFFFFFu);
  EXPECT_EQ(h.connect(address_v4(1, 2)).client.id, 1u);
}

TEST(Connections, AnIpBannedAddressIsIgnoredAndItsConnectionsClosedSilently) {
  CoreHarness h;
  auto& banned = h.player("Ann", address_v4(1, 5000));
  auto& other = h.player("Bob", address_v4(2, 5000));
  core::moderation::BanList ip_bans;
  ASSERT_TRUE(ip_bans.insert(protocol::IpAddress::v4(10, 0, 0, 1), "Ann"));
  h.core.set_bans(core::moderation::BanKind::ip_bans, std::move(ip_bans));
  EXPECT_EQ(h.core.close_banned(h.now), 1u);
  EXPECT_TRUE(h.logged("connection 1 from 10.0.0.1:5000 closed: its address is banned"));
  EXPECT_FALSE(h.connections().contains(banned.client.id));
  EXPECT_TRUE(h.connections().contains(other.client.id));
  EXPECT_TRUE(h.core.take_outbox().empty());  // no Disconnect

  // Nothing from the address gets an answer, Connects included.
  client::Client again = new_client(h);
  h.inject(address_v4(1, 6000), again.connect_datagram());
  EXPECT_TRUE(h.core.take_outbox().empty());
  EXPECT_EQ(h.connections().size(), 1u);
}

TEST(Connections, AnUnreliableMessageTooLargeForOneChunkGoesReliably) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  auto& endpoint = h.connections().find(p.client.id)->endpoint;
  const std::size_t pending = endpoint.pending.size();
  // ChatLine: tag, user id (8), a 2-byte length, then the text.
  CoreAccess::send_unreliable(h.core, p.client.id, protocol::ChatLine{1, std::string(1153, 'a')});
  EXPECT_EQ(endpoint.unreliable_out.size(), 1u);
  EXPECT_EQ(endpoint.unreliable_out.back().size(), 1164u);
  EXPECT_EQ(endpoint.pending.size(), pending);
  CoreAccess::send_unreliable(h.core, p.client.id, protocol::ChatLine{1, std::string(1154, 'a')});
  EXPECT_EQ(endpoint.unreliable_out.size(), 1u);
  EXPECT_EQ(endpoint.pending.size(), pending + 2);  // 1165 bytes: two pieces
}

// ---------------------------------------------------------------------------
// update looks only at the endpoints that may have something due and runs
// its time-out scans only once some deadline may have come. Nothing may be
// left for later by that: the tests below watch work that nothing but time
// brings due, with time driven at will.
// ---------------------------------------------------------------------------

// What a full update at `now` would not have left behind: an endpoint with
// anything due (so another poll at the same instant sends something), or a
// connection past its transport time-out or sign-in deadline. Empty when
// there is none.
std::string left_behind(core::ServerCore& core, core::Instant now) {
  using core::whole_seconds;
  core::ConnectionTable& connections = CoreAccess::connections(core);
  for (const auto& [id, entry] : connections.all()) {
    core::Connection& c = *connections.find(id);
    const std::string who = "connection " + std::to_string(id);
    if (!c.endpoint.poll(now).empty()) return who + " had datagrams due";
    const std::optional<core::Instant> unacked = c.endpoint.oldest_unacked_sent();
    if (whole_seconds(c.endpoint.last_received, now) >= core::limits::connection_timeout_s ||
        (unacked && whole_seconds(*unacked, now) >= core::limits::connection_timeout_s))
      return who + " is past its time-out";
    if (!c.user && whole_seconds(c.connected_at, now) >= core::limits::sign_in_deadline_s)
      return who + " is past its sign-in deadline";
  }
  return "";
}

// A run of `count` frames coded without baselines.
protocol::FrameRun run_of(harness::Motion& motion, std::size_t count) {
  std::vector<protocol::frames::QuantFrame> run;
  for (std::size_t i = 0; i < count; ++i) run.push_back(motion.next());
  std::optional<protocol::frames::FrameRun> coded = protocol::frames::encode(run, protocol::frames::Baselines{});
  EXPECT_TRUE(coded);
  return protocol::FrameRun{coded->first_tick, coded->count, coded->baselines, std::move(coded->payload)};
}

TEST(Connections, NoUpdateLeavesWorkDueOrADeadlinePassedInALossyGameWithTimeDrivenByHand) {
  CoreHarness h;
  std::vector<CoreHarness::Peer*> skaters;
  std::uint32_t game = 0;
  for (std::uint8_t i = 0; i < 3; ++i) {
    CoreHarness::Peer& p = h.player(std::string(1, static_cast<char>('A' + i)), address_v4(i + 1, 5000));
    if (game == 0) {
      h.send(p, harness::freeskate_game());
      game = *CoreAccess::game_of(h.core, p.client.id);
    } else {
      h.send(p, protocol::JoinLobby{game});
    }
    h.send(p, protocol::SetSkater{protocol::codec::Bytes{1, 2, 3}});
    skaters.push_back(&p);
  }
  CoreHarness::Peer& idle = h.player("Dee", address_v4(4, 5000));  // pings now and then
  CoreHarness::Peer& mute = h.connect(address_v4(5, 5000));        // never signs in
  CoreHarness::Peer& quitter = *skaters[2];                        // goes silent half-way
  std::vector<harness::Motion> motions = {harness::Motion(10, 1, 3), harness::Motion(10, 2, 3),
                                          harness::Motion(10, 3, 3)};

  // Steps of every size around the endpoint's timers, the same instant
  // again, and now and then a step back; a tenth of the datagrams is lost
  // either way.
  const std::chrono::milliseconds steps[] = {0ms, 0ms, 1ms, 4ms, 16ms, 59ms, 61ms, 130ms, 251ms, -3ms};
  std::mt19937 rng(7);
  auto lost = [&] { return rng() % 10 == 0; };
  bool quiet = false;
  for (int step = 0; step < 1500; ++step) {
    h.now += steps[rng() % std::size(steps)];
    quiet = quiet || step == 700;
    for (std::size_t i = 0; i < skaters.size(); ++i) {
      if (quiet && skaters[i] == &quitter) continue;
      if (rng() % 3 == 0) skaters[i]->client.send(run_of(motions[i], 2), false);
      if (rng() % 25 == 0) skaters[i]->client.send(protocol::Chat{"hi"});
    }
    if (rng() % 40 == 0) idle.client.send(protocol::Ping{static_cast<std::uint32_t>(step)}, false);
    for (CoreHarness::Peer& p : h.peers) {
      if (quiet && &p == &quitter) continue;
      for (const protocol::codec::Bytes& d : p.client.poll(h.now))
        if (!lost()) h.core.receive(p.address, d, h.now);
    }
    h.core.update(h.now);
    ASSERT_EQ(left_behind(h.core, h.now), "") << "after the update of step " << step;
    for (auto& [to, d] : h.core.take_outbox()) {
      if (lost()) continue;
      for (CoreHarness::Peer& p : h.peers)
        if (p.address == to) p.client.receive(d, h.now);
    }
  }
  EXPECT_TRUE(h.logged("connection " + std::to_string(mute.client.id) + " never signed in: dropped"));
  EXPECT_TRUE(h.logged("connection " + std::to_string(quitter.client.id) + " closed (reason 1)"));
  for (const CoreHarness::Peer* p : {skaters[0], skaters[1], &idle})
    EXPECT_TRUE(h.connections().contains(p->client.id)) << p->client.id;
}

// Ann keeps the core busy (a Ping each pass, answered) while a test watches
// another connection, whose datagrams are taken and never delivered: its
// client says only what the test makes it say.
struct Watch {
  // One loop pass at `at`; the datagrams sent to `watched`.
  std::vector<protocol::codec::Bytes> pass(core::Instant at, const protocol::SocketAddress& watched) {
    say(ann, protocol::Ping{++pings}, false, at);
    h.core.update(at);
    std::vector<protocol::codec::Bytes> out;
    for (auto& [to, d] : h.core.take_outbox()) {
      if (to == watched) {
        out.push_back(std::move(d));
      } else if (to == ann.address) {
        ann.client.receive(d, at);
      }
    }
    return out;
  }
  // The peer's client sends a message at `at` (no update).
  void say(CoreHarness::Peer& p, const protocol::ClientMessage& message, bool reliable, core::Instant at) {
    p.client.send(message, reliable);
    speak(p, at);
  }
  // The peer's client sends what it has due at `at`, if anything.
  void speak(CoreHarness::Peer& p, core::Instant at) {
    for (const protocol::codec::Bytes& d : p.client.poll(at)) h.core.receive(p.address, d, at);
  }
  protocol::transport::Endpoint& endpoint(const CoreHarness::Peer& p) {
    return h.connections().find(p.client.id)->endpoint;
  }

  CoreHarness h;
  CoreHarness::Peer& ann = h.player("Ann", address_v4(1, 5000));
  std::uint32_t pings = 0;
};

TEST(Connections, AnEndpointIsPolledAtTheVeryInstantItsOwnWorkFallsDue) {
  using Peer = CoreHarness::Peer;
  struct Due {
    core::Instant from;  // passes from here on, every 5 ms
    core::Instant at;    // nothing matching before this instant; something at it
  };
  struct Case {
    const char* what;
    std::function<Due(Watch&, Peer&)> make;
    bool bare;  // the datagram due holds only the acknowledgement (32 bytes)
  };
  const Case cases[] = {
      {"keep-alive of an idle connection",
       [](Watch& w, Peer& dee) {
         return Due{w.h.now, w.endpoint(dee).last_sent + 250ms};
       },
       true},
      {"acknowledgement of a reliable message that gets no answer",
       [](Watch& w, Peer& dee) {
         const core::Instant t = w.h.now + 10ms;
         w.say(dee, protocol::KeepAlive{}, true, t);
         return Due{t, t + 60ms};
       },
       true},
      {"deferred frame acknowledgement with no company",
       [](Watch& w, Peer& dee) {
         harness::Motion motion(10, 4, 3);
         w.h.send(dee, harness::freeskate_game());
         w.h.send(dee, protocol::SetSkater{protocol::codec::Bytes{1}});
         w.h.send(dee, run_of(motion, 2), false);  // in world from now on
         EXPECT_EQ(dee.client.take<protocol::InWorld>().size(), 1u);
         const core::Instant t = w.h.now + 10ms;
         w.say(dee, run_of(motion, 2), false, t);
         return Due{t, t + 60ms};
       },
       false},
      {"retransmission of a lost piece, sooner than a keep-alive",
       [](Watch& w, Peer& dee) {
         // Round trips acknowledged at once bring the timeout down.
         core::Instant t = w.h.now;
         for (int i = 0; i < 20; ++i) {
           t += 1ms;
           CoreAccess::send(w.h.core, dee.client.id, protocol::JoinResult{protocol::JoinResult::refused});
           for (const protocol::codec::Bytes& d : w.pass(t, dee.address)) dee.client.receive(d, t);
           w.say(dee, protocol::KeepAlive{}, false, t);
         }
         EXPECT_LT(w.endpoint(dee).rto(), 250ms);
         t += 10ms;
         CoreAccess::send(w.h.core, dee.client.id, protocol::JoinResult{protocol::JoinResult::refused});
         EXPECT_EQ(w.pass(t, dee.address).size(), 1u);  // lost
         return Due{t + 1ms, t + w.endpoint(dee).rto()};
       },
       false},
      {"keep-alive of a new connection that took a dropped one's id",
       [](Watch& w, Peer& dee) {
         const std::uint32_t id = dee.client.id;
         w.h.inject(dee.address, *dee.client.disconnect(0));
         w.h.core.take_outbox();
         CoreAccess::set_next_connection_id(w.h.core, id);
         Peer& again = w.h.connect(dee.address);
         EXPECT_EQ(again.client.id, id);
         return Due{w.h.now, w.h.now + 250ms};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watch w;
    Peer& dee = w.h.player("Dee", address_v4(2, 5000));
    w.h.advance(60ms);  // its client acknowledges what it got
    const Due due = c.make(w, dee);
    auto is_it = [&](const protocol::codec::Bytes& d) {
      return (d.size() == protocol::transport::keep_alive_size) == c.bare;
    };
    for (core::Instant t = due.from; t < due.at; t += 5ms)
      for (const protocol::codec::Bytes& d : w.pass(t, dee.address))
        EXPECT_FALSE(is_it(d)) << "early, at +" << (t - due.from).count() << " ns";
    for (const protocol::codec::Bytes& d : w.pass(due.at - 1ns, dee.address)) EXPECT_FALSE(is_it(d)) << "1 ns early";
    const std::vector<protocol::codec::Bytes> sent = w.pass(due.at, dee.address);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), is_it), 1);
  }
}

TEST(Connections, APollStoppedAtSixtyFourDatagramsGoesOnAtTheNextUpdate) {
  for (const std::chrono::milliseconds later : {0ms, 1ms}) {  // at the same instant, or a little later
    SCOPED_TRACE(later.count());
    Watch w;
    CoreHarness::Peer& dee = w.h.player("Dee", address_v4(2, 5000));
    const core::Instant t = w.h.now + 10ms;
    // 65 pieces of 1000 bytes (one per datagram) and a short last one.
    const std::string text(65000, 'a');
    CoreAccess::send(w.h.core, dee.client.id, protocol::ChatLine{1, text});
    std::vector<protocol::codec::Bytes> first = w.pass(t, dee.address);
    EXPECT_EQ(first.size(), protocol::transport::max_datagrams_per_poll);
    std::vector<protocol::codec::Bytes> rest = w.pass(t + later, dee.address);
    EXPECT_EQ(rest.size(), 1u);
    for (const protocol::codec::Bytes& d : first) dee.client.receive(d, t);
    for (const protocol::codec::Bytes& d : rest) dee.client.receive(d, t + later);
    EXPECT_EQ(dee.client.take<protocol::ChatLine>(), (std::vector<protocol::ChatLine>{{1, text}}));
  }
}

TEST(Connections, WhatTheCoreQueuesLeavesAtTheNextUpdateWhateverItsInstant) {
  struct Case {
    const char* what;
    std::function<void(core::ServerCore&, std::uint32_t)> queue;
  };
  const Case cases[] = {
      {"reliable",
       [](core::ServerCore& core, std::uint32_t id) { CoreAccess::send(core, id, protocol::JoinResult{1}); }},
      {"unreliable",
       [](core::ServerCore& core, std::uint32_t id) { CoreAccess::send_unreliable(core, id, protocol::Pong{1}); }},
      {"unreliable, too large for a chunk",
       [](core::ServerCore& core, std::uint32_t id) {
         CoreAccess::send_unreliable(core, id, protocol::ChatLine{1, std::string(1200, 'a')});
       }},
  };
  for (const Case& c : cases) {
    for (const auto back : {0s, 1s}) {  // the same instant as the last update, or an earlier one
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(back.count()) + " s back");
      Watch w;
      CoreHarness::Peer& dee = w.h.player("Dee", address_v4(2, 5000));
      w.h.advance(60ms);
      const core::Instant t = w.h.now;
      EXPECT_TRUE(w.pass(t, dee.address).empty());
      c.queue(w.h.core, dee.client.id);
      EXPECT_FALSE(w.pass(t - back, dee.address).empty());
    }
  }
}

// Connections leave the schedule and new ones take their places; whatever
// moved, a message queued for a connection makes that connection's
// datagram leave at the next update, and nobody else's.
TEST(Connections, QueuedMessagesWakeTheirOwnConnectionAfterOthersCameAndWent) {
  Watch w;
  CoreHarness::Peer& bea = w.h.player("Bea", address_v4(2, 5000));
  CoreHarness::Peer& cal = w.h.player("Cal", address_v4(3, 5000));
  CoreHarness::Peer& dee = w.h.player("Dee", address_v4(4, 5000));
  w.h.advance(60ms);
  // Bea leaves: the last entry of the schedule (Dee's) takes her place, and
  // Eve, connecting next, takes the place Dee had.
  const std::optional<protocol::codec::Bytes> bye = bea.client.disconnect(0);
  ASSERT_TRUE(bye);
  w.h.inject(bea.address, *bye);
  CoreHarness::Peer& eve = w.h.player("Eve", address_v4(5, 5000));
  w.h.advance(60ms);
  const core::Instant t = w.h.now;
  for (CoreHarness::Peer* p : {&cal, &dee, &eve, &dee, &cal}) {
    SCOPED_TRACE(p->client.id);
    EXPECT_TRUE(w.pass(t, p->address).empty());
    CoreAccess::send_unreliable(w.h.core, p->client.id, protocol::Pong{1});
    EXPECT_EQ(w.pass(t, p->address).size(), 1u);
  }
}

// A connection put in through the test view, with no handshake behind it.
TEST(Connections, AConnectionPutIntoTheTableByHandIsPolledAndTimedOutLikeAnyOther) {
  Watch w;
  const core::Instant t = w.h.now;
  const protocol::SocketAddress at = address_v4(2, 5000);
  CoreAccess::insert_connection(
      w.h.core, 7,
      core::Connection(7,
                       protocol::crypto::Session::from_keys(protocol::crypto::Role::server, protocol::crypto::Key{},
                                                            protocol::crypto::Key{}),
                       t, at, 1, protocol::codec::Bytes{}));
  EXPECT_TRUE(w.pass(t + 250ms - 1ns, at).empty());
  const std::vector<protocol::codec::Bytes> keep_alive = w.pass(t + 250ms, at);
  ASSERT_EQ(keep_alive.size(), 1u);
  EXPECT_EQ(keep_alive[0].size(), protocol::transport::keep_alive_size);
  w.pass(t + 10s - 1ns, at);
  EXPECT_TRUE(w.h.connections().contains(7));
  w.pass(t + 10s, at);
  EXPECT_FALSE(w.h.connections().contains(7));
  EXPECT_TRUE(w.h.logged("connection 7 closed (reason 1)"));
}

TEST(Connections, TimeOutsFireAtTheSameInstantWhateverUpdatesCameBefore) {
  // The connection to be dropped, and when. Passes at other instants come
  // first, so that the scans have run and found nothing to do for a while.
  struct Doomed {
    std::uint32_t id;
    core::Instant at;
    bool pass_before = true;  // false: no update between the last change and the deadline
  };
  struct Case {
    const char* what;
    std::function<Doomed(Watch&)> make;
    std::uint8_t reason;
  };
  const protocol::SocketAddress at = address_v4(2, 5000);
  const Case cases[] = {
      {"silence after a last datagram",
       [&](Watch& w) {
         const core::Instant t = w.h.now;
         CoreHarness::Peer& p = w.h.player("Dee", at);
         w.say(p, protocol::KeepAlive{}, false, t + 3s);
         w.pass(t + 3s, at);
         w.pass(t + 10s, at);
         return Doomed{p.client.id, t + 13s};
       },
       core::disconnect::transport},
      {"a datagram with an instant long before the next update",
       [&](Watch& w) {
         const core::Instant t = w.h.now;
         CoreHarness::Peer& p = w.h.player("Dee", at);
         w.say(p, protocol::KeepAlive{}, false, t + 8s);
         w.pass(t + 10s, at);
         w.say(p, protocol::KeepAlive{}, false, t + 2s);
         return Doomed{p.client.id, t + 12s, false};
       },
       core::disconnect::transport},
      {"a piece first sent at an instant before the last update",
       [&](Watch& w) {
         const core::Instant t = w.h.now;
         CoreHarness::Peer& p = w.h.player("Dee", at);
         w.say(p, protocol::KeepAlive{}, false, t + 5s);
         w.pass(t + 10s, at);  // silent until t + 15 s
         CoreAccess::send(w.h.core, p.client.id, protocol::JoinResult{1});
         w.h.core.update(t + 1s);  // first sent; never acknowledged
         w.h.core.take_outbox();
         return Doomed{p.client.id, t + 11s};
       },
       core::disconnect::transport},
      {"no sign-in",
       [&](Watch& w) {
         const core::Instant t = w.h.now;
         w.h.now = t + 2s;
         CoreHarness::Peer& p = w.h.connect(at);
         w.speak(p, t + 5s);  // a keep-alive
         w.pass(t + 10s, at);
         return Doomed{p.client.id, t + 12s};
       },
       core::disconnect::not_signed_in},
      // Silent since, so that both deadlines fall together: the time-out
      // goes first.
      {"no sign-in, connected at an instant before the last update",
       [&](Watch& w) {
         const core::Instant t = w.h.now;
         w.pass(t + 10s, at);
         w.h.now = t + 1s;
         return Doomed{w.h.connect(at).client.id, t + 11s};
       },
       core::disconnect::transport},
      {"a Connect with an instant long before the next update",
       [&](Watch& w) {
         const core::Instant t = w.h.now;
         w.pass(t + 10s, at);
         w.h.now = t + 1s;
         client::Client c = new_client(w.h);
         return Doomed{connect_client(w.h, c, at).id, t + 11s, false};
       },
       core::disconnect::transport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watch w;
    const Doomed doomed = c.make(w);
    ASSERT_TRUE(w.h.connections().contains(doomed.id));
    if (doomed.pass_before) {
      w.pass(doomed.at - 1ns, at);
      EXPECT_TRUE(w.h.connections().contains(doomed.id));
    }
    w.pass(doomed.at, at);
    EXPECT_FALSE(w.h.connections().contains(doomed.id));
    const std::string id = std::to_string(doomed.id);
    EXPECT_TRUE(w.h.logged("connection " + id + " closed (reason " + std::to_string(c.reason) + ")"));
    EXPECT_EQ(w.h.logged("connection " + id + " never signed in: dropped"),
              c.reason == core::disconnect::not_signed_in);
    EXPECT_TRUE(w.h.connections().contains(w.ann.client.id));
  }
}

// The core's next deadline: nothing is due before it, by datagrams or by
// time-outs; it is there only while something waits.
TEST(Connections, NothingIsDueBeforeTheNextDeadline) {
  CoreHarness h;
  EXPECT_EQ(h.core.next_deadline(), core::Instant::max());

  auto& ann = h.player("Ann", address_v4(1, 5000));
  ann.keep_alive = false;
  const std::uint32_t game = hosted_game(h, ann);
  h.core.update(h.now);
  h.core.take_outbox();
  const core::Instant due = h.core.next_deadline();
  EXPECT_GT(due, h.now);
  EXPECT_LE(due, h.now + protocol::transport::keep_alive_interval);
  h.core.update(due - 1ns);
  EXPECT_TRUE(h.core.take_outbox().empty());
  h.core.update(due);
  EXPECT_FALSE(h.core.take_outbox().empty());  // the keep-alive or a resend

  // A challenge countdown is a deadline of its own, with no datagram to bring
  // it.
  h.send(ann, protocol::ChangeChallenge{1, 77});
  ASSERT_TRUE(h.games().find(game)->pending_challenge);
  EXPECT_LE(h.core.next_deadline(), h.games().find(game)->pending_challenge->deadline);
}

}  // namespace
}  // namespace tarvo2
