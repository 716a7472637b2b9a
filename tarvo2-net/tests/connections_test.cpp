// Connections in the core: Connect handling and its limits, datagram routing,
// time-outs, the sign-in deadline, in-game inactivity, ids and IP bans.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "core_harness.hpp"
#include "server.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using testing::address_v4;
using testing::CoreHarness;

// Byte 3 follows the two magic bytes and the version byte, the order in which the hand-built
// datagram below writes them.
transport::Kind kind_of(const codec::Bytes& d) { return static_cast<transport::Kind>(d.at(3)); }

// The client shares the core's build, so its Connect passes the build check that the other-build
// test fails on purpose.
client::Client new_client(const CoreHarness& h) { return *client::Client::create(h.core.build); }

TEST(Connections, ConnectIsAcceptedOnceAndARepeatGetsTheVerySameAccept) {
  CoreHarness h;
  const SocketAddress a = address_v4(1, 5000);
  client::Client c = new_client(h);
  h.inject(a, c.connect_datagram());
  server::Outbox first = h.core.take_outbox();
  ASSERT_EQ(first.size(), 1u);
  // The answer goes back to the address the Connect came from.
  EXPECT_EQ(first[0].first, a);
  EXPECT_EQ(kind_of(first[0].second), transport::Kind::accept);
  EXPECT_TRUE(h.logged("connection 1 from 10.0.0.1:5000"));

  // The same client's Connect again, from the same address.
  h.inject(a, c.connect_datagram());
  server::Outbox again = h.core.take_outbox();
  ASSERT_EQ(again.size(), 1u);
  // Byte-for-byte equal: the stored Accept is sent again instead of a new one, and no second
  // connection is made.
  EXPECT_EQ(again[0].second, first[0].second);
  EXPECT_EQ(h.core.connections.size(), 1u);

  // Only the client's own processing confirms the Accept is valid for this client.
  c.receive(first[0].second, h.now);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.id, 1u);
}

TEST(Connections, AConnectOfAnotherBuildIsRejectedWithReason4) {
  CoreHarness h;
  crypto::Key other{};
  // A build key differing from the core's in a single byte is enough for reason 4.
  other[0] = 7;
  client::Client c = *client::Client::create(crypto::Build(other));
  h.inject(address_v4(1, 5000), c.connect_datagram());
  server::Outbox out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  c.receive(out[0].second, h.now);
  EXPECT_EQ(c.status(), client::Client::Status::rejected);
  EXPECT_EQ(c.reject_reason, 4);
  // A rejected Connect leaves no connection behind.
  EXPECT_TRUE(h.core.connections.empty());
}

TEST(Connections, ShortForeignAndOldVersionDatagrams) {
  CoreHarness h;
  client::Client c = new_client(h);
  const codec::Bytes good = c.connect_datagram();
  struct Case {
    const char* what;
    codec::Bytes datagram;
    std::optional<std::uint8_t> reject;  // expected Reject reason, none: no answer
  };
  codec::Bytes old_version = good;
  // Byte 2 is the version; an older version still gets a Reject with reason 1, so the client
  // learns why.
  old_version[2] = 14;
  codec::Bytes bad_magic = good;
  bad_magic[0] = 0x33;
  // The 12- and 11-byte version-14 cases bracket the shortest old-version Connect that is still
  // answered: 12 bytes get reason 1, 11 bytes get silence.
  std::vector<Case> cases = {
      {"59-byte Connect", codec::Bytes(good.begin(), good.begin() + 59), std::nullopt},
      {"version 14 Connect", old_version, 1},
      {"version 14 Connect of 12 bytes", codec::Bytes(old_version.begin(), old_version.begin() + 12), 1},
      {"version 14 Connect of 11 bytes", codec::Bytes(old_version.begin(), old_version.begin() + 11), std::nullopt},
      {"another magic", bad_magic, std::nullopt},
      {"three bytes", codec::Bytes{0x32, 0x54, 0x0F}, std::nullopt},
      {"an Accept sent to the server", codec::Bytes{0x32, 0x54, 0x0F, 1, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"an unknown kind", codec::Bytes{0x32, 0x54, 0x0F, 9, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"a Data datagram of 7 bytes", codec::Bytes{0x32, 0x54, 0x0F, 3, 1, 0, 0}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    h.inject(address_v4(1, 5000), k.datagram);
    server::Outbox out = h.core.take_outbox();
    if (k.reject) {
      ASSERT_EQ(out.size(), 1u);
      const std::optional<transport::Reject> r = transport::parse_reject(out[0].second);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->reason, *k.reject);
      // Each Reject carries the client's token, so the client can match it to its own Connect.
      EXPECT_EQ(r->token, c.token());
    } else {
      EXPECT_TRUE(out.empty());
    }
    // No case, answered or not, creates a connection.
    EXPECT_TRUE(h.core.connections.empty());
  }
}

TEST(Connections, ANewTokenFromTheSameAddressReplacesTheConnection) {
  CoreHarness h;
  const SocketAddress a = address_v4(1, 5000);
  // Signed in before the replacement, so the test covers dropping a full user.
  auto& old = h.player("Ann", a);
  ASSERT_TRUE(old.client.user_id);
  const std::uint32_t old_id = old.client.id;

  client::Client fresh = new_client(h);
  // A new client means a new token from an address that already has a connection.
  h.inject(a, fresh.connect_datagram());
  server::Outbox out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 2u);
  // The old connection's Disconnect goes first, then the new Accept.
  EXPECT_EQ(kind_of(out[0].second), transport::Kind::disconnect);
  EXPECT_EQ(kind_of(out[1].second), transport::Kind::accept);
  // The old client reads reason 1 from the Disconnect meant for it.
  old.client.receive(out[0].second, h.now);
  EXPECT_EQ(old.client.disconnect_reason, 1);
  EXPECT_TRUE(h.logged("connection " + std::to_string(old_id) + " closed (reason 1)"));
  EXPECT_EQ(h.core.connections.size(), 1u);
  EXPECT_FALSE(h.core.connections.contains(old_id));
  // The address now maps to the id carried in the new Accept, not the old one.
  EXPECT_EQ(h.core.by_address.at(a), transport::parse_accept(out[1].second)->id);
}

TEST(Connections, EightPerAddressAnd512InAll) {
  CoreHarness h;
  auto connect_from = [&](const SocketAddress& a) {
    client::Client c = new_client(h);
    h.inject(a, c.connect_datagram());
    server::Outbox out = h.core.take_outbox();
    EXPECT_EQ(out.size(), 1u);
    // Connect stands in for "no answer": the server never sends it, so it never compares equal to
    // accept.
    return out.empty() ? transport::Kind::connect : kind_of(out.back().second);
  };
  auto reject_reason = [&](const SocketAddress& a) -> std::optional<std::uint8_t> {
    client::Client c = new_client(h);
    h.inject(a, c.connect_datagram());
    server::Outbox out = h.core.take_outbox();
    if (out.size() != 1) return std::nullopt;
    const auto r = transport::parse_reject(out[0].second);
    return r ? std::optional<std::uint8_t>(r->reason) : std::nullopt;
  };

  // Ports 1 to 8 of one IP address fill its quota; the ninth port gets reason 2.
  for (std::uint16_t port = 1; port <= 8; ++port)
    ASSERT_EQ(connect_from(address_v4(1, port)), transport::Kind::accept);
  EXPECT_EQ(reject_reason(address_v4(1, 9)), 2);
  EXPECT_EQ(h.core.connections.size(), 8u);

  // Up to 512 from other addresses (8 each), then the 513th is refused.
  std::uint8_t host = 2;
  std::uint16_t port = 1;
  // The remaining 504 connections come from hosts 2 to 64, eight ports each; the loop exits with
  // host at 65 and port at 1.
  while (h.core.connections.size() < 512) {
    ASSERT_EQ(connect_from(address_v4(host, port, 11)), transport::Kind::accept);
    if (++port > 8) {
      port = 1;
      ++host;
    }
  }
  // A fresh host is refused with the same reason 2, so here the total cap of 512 is what stops it.
  EXPECT_EQ(reject_reason(address_v4(250, 1, 12)), 2);
  EXPECT_EQ(h.core.connections.size(), 512u);
}

TEST(Connections, DataFromAnotherPortIsIgnoredEvenIfItWouldOpen) {
  CoreHarness h;
  const SocketAddress a = address_v4(1, 5000);
  auto& p = h.connect(a);
  ASSERT_TRUE(p.client.connected());
  p.client.send(protocol::SignIn{"Ann", "1.0"});
  const std::vector<codec::Bytes> datagrams = p.client.poll(h.now);
  ASSERT_EQ(datagrams.size(), 1u);

  // Same IP, another port: a different address to the core.
  SocketAddress other = a;
  other.port = 5001;
  h.inject(other, datagrams[0]);
  // The SignIn from the wrong port neither signs in nor gets any answer.
  EXPECT_FALSE(h.core.connections.at(p.client.id).user);
  EXPECT_TRUE(h.core.take_outbox().empty());

  // The very same bytes from the right address are accepted, so the refusal was by address alone.
  h.inject(a, datagrams[0]);
  EXPECT_TRUE(h.core.connections.at(p.client.id).user);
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
  // Header: the two magic bytes, the version and kind 3, then the connection id and the
  // acknowledgement, followed by the chunks in the order they are written.
  codec::Writer w;
  w.raw(codec::Bytes{transport::magic0, transport::magic1, transport::protocol_version, 3});
  w.u32(p.client.id);
  w.u32(0);  // acknowledgement
  w.u8(transport::chunk_unreliable);
  w.bytes(protocol::ClientMessage(protocol::Ping{5}).encode());
  w.u8(transport::chunk_reliable);
  w.u32(0);  // sequence
  w.u8(1);   // last piece
  w.bytes(protocol::ClientMessage(protocol::SignIn{"Ann", "1.0"}).encode());
  // Sealed with the client's own session, so the core opens it like any other datagram of this
  // client.
  const std::optional<codec::Bytes> sealed = p.client.endpoint->session.seal(w.view(), transport::sealed_header_size);
  ASSERT_TRUE(sealed);
  h.inject(p.address, *sealed);
  h.settle();
  EXPECT_TRUE(p.client.user_id);
  // One Pong for Ping 5 shows the Ping was handled, and user_id shows the SignIn was too.
  EXPECT_EQ(p.client.take<protocol::Pong>(), (std::vector<protocol::Pong>{{5}}));
  // The Ping did not cost the connection either.
  EXPECT_TRUE(h.core.connections.contains(p.client.id));
}

TEST(Connections, AMessageThatDoesNotDecodeDropsTheConnection) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  // Tag 25 is no client message the decoder knows.
  const std::uint8_t unknown_tag[] = {25};
  p.client.send_bytes(unknown_tag);
  h.settle();
  EXPECT_TRUE(h.logged("connection 1 sent a message that does not decode (malformed online message: unknown client "
                       "message): dropped"));
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
  EXPECT_EQ(p.client.disconnect_reason, 1);
  // A message that does not decode closes the connection with reason 1, and the client sees that
  // reason.
  EXPECT_TRUE(h.core.connections.empty());
}

TEST(Connections, AClientDisconnectClosesWithReason0) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  // The core closes with the same reason 0 the client sends.
  const std::optional<codec::Bytes> bye = p.client.disconnect(0);
  ASSERT_TRUE(bye);
  h.inject(p.address, *bye);
  EXPECT_TRUE(h.logged("connection 1 closed (reason 0)"));
  EXPECT_TRUE(h.core.connections.empty());
  // Both the id map and the address map lose the entry.
  EXPECT_TRUE(h.core.by_address.empty());
}

TEST(Connections, NoSignInWithinTenSecondsDropsWithReason8) {
  CoreHarness h;
  auto& p = h.connect(address_v4(1, 5000));
  // 9950 ms after connecting without a SignIn the connection still stands; 50 ms more reaches 10 s
  // and closes it with reason 8.
  h.advance(9950ms);
  EXPECT_EQ(h.core.connections.size(), 1u);
  h.advance(50ms);
  EXPECT_TRUE(h.core.connections.empty());
  EXPECT_TRUE(h.logged("connection 1 never signed in: dropped"));
  EXPECT_TRUE(h.logged("connection 1 closed (reason 8)"));
  EXPECT_EQ(p.client.disconnect_reason, 8);
}

TEST(Connections, TenSecondsOfSilenceDropsWithReason1) {
  CoreHarness h;
  h.player("Ann", address_v4(1, 5000));
  const server::Instant last = h.now;
  // With the peers cleared no client datagram reaches the core, so only the silence timer acts.
  h.peers.clear();  // the client goes quiet; its datagrams now go nowhere
  // 9999 ms of silence is not enough; exactly 10 s is.
  h.core.update(last + 9999ms);
  EXPECT_EQ(h.core.connections.size(), 1u);
  h.core.update(last + 10s);
  EXPECT_TRUE(h.core.connections.empty());
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
}

TEST(Connections, TenSecondsWithAPieceUnacknowledgedDropsWithReason1) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  // The client keeps talking but acknowledges nothing the server sends from
  // now on: its datagrams are sealed before the server's message arrives.
  const std::uint32_t id = p.client.id;
  // A reliable Pong the client will never acknowledge.
  h.core.send(id, protocol::Pong{1});
  h.core.update(h.now);  // first sent now
  h.core.take_outbox();
  const server::Instant sent = h.now;
  // A KeepAlive each second keeps the silence timer from firing, so only the unacknowledged piece
  // can drop the connection at sent + 10 s.
  for (auto t = 1s; t <= 9s; t += 1s) {
    p.client.send(protocol::KeepAlive{}, false);
    for (const codec::Bytes& d : p.client.poll(sent + t)) h.core.receive(p.address, d, sent + t);
    h.core.update(sent + t);
    h.core.take_outbox();
  }
  EXPECT_EQ(h.core.connections.size(), 1u);
  h.core.update(sent + 10s);
  EXPECT_TRUE(h.core.connections.empty());
  EXPECT_TRUE(h.logged("connection 1 closed (reason 1)"));
}

TEST(Connections, NoRandomSourceRefusesAndALowOrderKeyGetsNoAnswer) {
  CoreHarness h;
  client::Client c = new_client(h);
  // A source that always fails stands for a system without randomness.
  crypto::set_random_source([](std::span<std::uint8_t>) { return false; });
  h.inject(address_v4(1, 5000), c.connect_datagram());
  // Reset straight after the injection, so only this Connect sees the failing source.
  crypto::set_random_source(nullptr);
  EXPECT_TRUE(h.logged("no system random source: a connection refused"));
  server::Outbox out = h.core.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  // Lack of randomness is answered like a full server, with reason 2.
  EXPECT_EQ(transport::parse_reject(out[0].second)->reason, 2);
  EXPECT_TRUE(h.core.connections.empty());

  // A well-proven Connect with a low-order key: no answer, but its id is
  // used up.
  const crypto::PublicKey zero{};
  h.inject(address_v4(1, 5000), transport::connect_datagram(9, zero, h.core.build.connect_proof(9, zero)));
  EXPECT_TRUE(h.core.take_outbox().empty());
  EXPECT_TRUE(h.core.connections.empty());
  // The next connection gets 2, so one id was consumed by the Connects above although neither made
  // a connection.
  EXPECT_EQ(h.connect(address_v4(1, 5000)).client.id, 2u);
}

TEST(Connections, AnIdleMemberLeavesItsGameButStaysConnected) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 5000));
  auto& bob = h.player("Bob", address_v4(2, 5000));
  // A custom game on a specific challenge, so that Bob can join it by its id.
  protocol::PlayNow create;
  create.mode = protocol::PlayNowMode::Custom;
  create.challenge_type = 1;
  create.specific_challenge = true;
  create.challenge_id = 42;
  create.version = "1.0";
  h.send(ann, create);
  const std::uint32_t game = *h.core.game_of(ann.client.id);
  h.send(bob, protocol::JoinLobby{game});
  ASSERT_EQ(h.core.games.at(game).members.size(), 2u);

  // Ann stops sending keep-alives but stays signed in and connected.
  ann.keep_alive = false;
  // 1.9 s of silence keeps her in the game; 200 ms more passes the 2 s limit.
  h.advance(1900ms);
  EXPECT_EQ(h.core.games.at(game).members.size(), 2u);
  h.advance(200ms);
  EXPECT_TRUE(h.logged("Ann sent nothing for 2 s: kicked for inactivity"));
  // Reason 5 reaches both the removed member and the one who stays.
  EXPECT_EQ(ann.client.take<protocol::Removed>(), std::vector<protocol::Removed>{protocol::Removed{5}});
  const auto left = bob.client.take<protocol::PlayerLeft>();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].reason, 5);
  EXPECT_EQ(h.core.games.at(game).members.size(), 1u);
  // Inactivity costs only the game: the connection and the sign-in remain.
  ASSERT_TRUE(h.core.connections.contains(ann.client.id));
  EXPECT_TRUE(h.core.connections.at(ann.client.id).user);
  EXPECT_FALSE(h.core.game_of(ann.client.id));
}

TEST(Connections, IdsWrapAroundSkippingZeroAndIdsInUse) {
  std::uint32_t counter = 0xFFFFFFFF;
  auto in_use = [](std::uint32_t id) { return id == 1; };
  // The counter's own value is returned even at the top, and the counter wraps to 0.
  EXPECT_EQ(server::next_id(counter, in_use), 0xFFFFFFFFu);
  EXPECT_EQ(counter, 0u);
  // 0 is skipped and 1 is in use, so 2 is returned and the counter moves past it to 3.
  EXPECT_EQ(server::next_id(counter, in_use), 2u);
  EXPECT_EQ(counter, 3u);

  CoreHarness h;
  h.core.next_connection_id = 0xFFFFFFFF;
  // In the core the id after 0xFFFFFFFF is 1, since 0 is never given out.
  EXPECT_EQ(h.connect(address_v4(1, 1)).client.id, 0xFFFFFFFFu);
  EXPECT_EQ(h.connect(address_v4(1, 2)).client.id, 1u);
}

TEST(Connections, AnIpBannedAddressIsIgnoredAndItsConnectionsClosedSilently) {
  CoreHarness h;
  auto& banned = h.player("Ann", address_v4(1, 5000));
  auto& other = h.player("Bob", address_v4(2, 5000));
  moderation::BanList ip_bans;
  ASSERT_TRUE(ip_bans.insert(IpAddress::v4(10, 0, 0, 1), "Ann"));
  h.core.set_bans(moderation::BanList(), std::move(ip_bans));
  // close_banned returns how many connections it closed: only Ann's, whose IP matches.
  EXPECT_EQ(h.core.close_banned(h.now), 1u);
  EXPECT_TRUE(h.logged("connection 1 from 10.0.0.1:5000 closed: its address is banned"));
  EXPECT_FALSE(h.core.connections.contains(banned.client.id));
  EXPECT_TRUE(h.core.connections.contains(other.client.id));
  // Banned connections are closed without a Disconnect.
  EXPECT_TRUE(h.core.take_outbox().empty());  // no Disconnect

  // Nothing from the address gets an answer, Connects included.
  client::Client again = new_client(h);
  // Another port of the banned IP: the ban covers the whole address, not one port.
  h.inject(address_v4(1, 6000), again.connect_datagram());
  EXPECT_TRUE(h.core.take_outbox().empty());
  EXPECT_EQ(h.core.connections.size(), 1u);
}

TEST(Connections, AnAddressBannedByHandInTheFileIsClosedAtTheNextRefresh) {
  namespace fs = std::filesystem;
  std::random_device rd;
  // A random directory name keeps parallel runs from sharing ban files.
  const fs::path dir = fs::temp_directory_path() / ("tarvo2-connections-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  CoreHarness h;
  h.core.set_bans(moderation::BanList(dir / "chat-shadowbans.json"), moderation::BanList(dir / "ip-bans.json"));
  auto& ann = h.player("Ann", address_v4(1, 5000));
  // Ann2 shares Ann's IP on another port, so one file entry must close both.
  h.player("Ann2", address_v4(1, 5001));
  h.player("Bob", address_v4(2, 5000));
  ASSERT_TRUE(h.core.bans_refreshed_at);

  // Written behind the core's back, as an operator would edit it.
  std::ofstream(dir / "ip-bans.json") << "{\"10.0.0.1\": \"Ann\"}\n";
  const server::Instant refreshed = *h.core.bans_refreshed_at;
  // Refreshes are at least one second apart: 999 ms after the last one the file is not reread.
  h.core.update(refreshed + 999ms);  // less than a whole second: no refresh
  EXPECT_EQ(h.core.connections.size(), 3u);
  h.core.update(refreshed + 1s);
  EXPECT_EQ(h.core.bans_refreshed_at, refreshed + 1s);
  EXPECT_TRUE(h.logged((dir / "ip-bans.json").string() + ": 1 bans"));
  EXPECT_TRUE(h.logged("connection " + std::to_string(ann.client.id) + " from 10.0.0.1:5000 closed: its address is banned"));
  // Ann2 got id 2 as the second connection made.
  EXPECT_TRUE(h.logged("connection 2 from 10.0.0.1:5001 closed: its address is banned"));
  EXPECT_EQ(h.core.connections.size(), 1u);
  // Bob's connection and his address entry remain.
  EXPECT_EQ(h.core.by_address.size(), 1u);
  fs::remove_all(dir);
}

TEST(Connections, AnUnreliableMessageTooLargeForOneChunkGoesReliably) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 5000));
  auto& endpoint = h.core.connections.at(p.client.id).endpoint;
  const std::size_t pending = endpoint.pending.size();
  // ChatLine: tag, user id (8), a 2-byte length, then the text.
  h.core.send_unreliable(p.client.id, protocol::ChatLine{1, std::string(1153, 'a')});
  EXPECT_EQ(endpoint.unreliable_out.size(), 1u);
  // The queued chunk holds exactly the encoded message.
  EXPECT_EQ(endpoint.unreliable_out.back().size(), 1164u);
  EXPECT_EQ(endpoint.pending.size(), pending);
  // One byte more, 1165 in all, goes out reliably instead, split into two pieces, and nothing
  // joins the unreliable queue.
  h.core.send_unreliable(p.client.id, protocol::ChatLine{1, std::string(1154, 'a')});
  EXPECT_EQ(endpoint.unreliable_out.size(), 1u);
  EXPECT_EQ(endpoint.pending.size(), pending + 2);  // 1165 bytes: two pieces
}

}  // namespace
}  // namespace tarvo2
