// Who gets a connection slot: the return path a client must prove before
// its connection counts (the pool of unproven connections: eviction,
// expiry, silence towards them, bytes sent for bytes received), the caps
// per host and per subnet, and bans and kicks that match an IPv6 host by
// its /64.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ban_list.hpp"
#include "core.hpp"
#include "core_access.hpp"
#include "core_harness.hpp"
#include "literal_address.hpp"
#include "slots.hpp"
#include "unproven.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using harness::address_v4;
using harness::CoreAccess;
using harness::CoreHarness;

using harness::ip;

protocol::transport::Kind kind_of(const protocol::codec::Bytes& d) {
  return static_cast<protocol::transport::Kind>(d.at(3));
}

// ---------------------------------------------------------------------------
// Prefixes and caps
// ---------------------------------------------------------------------------

TEST(Subnets, KeysAreTheSlash24AndTheSlash48) {
  const struct {
    const char* address;
    const char* subnet;
  } cases[] = {
      {"192.0.2.7", "192.0.2.0"},
      {"192.0.2.255", "192.0.2.0"},
      {"::ffff:192.0.2.7", "192.0.2.0"},  // the IPv4-mapped form counts as IPv4
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1::"},
      {"2001:db8:1:ffff::1", "2001:db8:1::"},
      {"2001:db8:2::1", "2001:db8:2::"},
      {"::1", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(core::subnet_key(ip(c.address)), ip(c.subnet));
  }
}

TEST(Subnets, TheCapAppliesOnlyFromTheThresholdOn) {
  const core::SubnetCap cap{.per_subnet = 4, .from = 10};
  using V = core::SlotCounts::Verdict;
  struct Case {
    const char* what;
    int same_subnet;  // established, each from another host of 192.0.2.0/24
    int elsewhere;    // established from other subnets
    const char* newcomer;
    bool replacing;
    V verdict;
  };
  const Case cases[] = {
      {"a full subnet on a server below the threshold", 8, 1, "192.0.2.200", false, V::admitted},
      {"a full subnet at the threshold", 4, 6, "192.0.2.200", false, V::subnet_full},
      {"a subnet one below its cap at the threshold", 3, 7, "192.0.2.200", false, V::admitted},
      {"another subnet at the threshold", 4, 6, "192.0.3.1", false, V::admitted},
      {"a replacement in a full subnet at the threshold", 4, 6, "192.0.2.1", true, V::admitted},
      {"a full subnet just past the threshold", 4, 7, "192.0.2.9", false, V::subnet_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::SlotCounts slots;
    for (int i = 0; i < c.same_subnet; ++i)
      slots.add(protocol::IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(i + 1)));
    for (int i = 0; i < c.elsewhere; ++i) slots.add(protocol::IpAddress::v4(198, 51, static_cast<std::uint8_t>(i), 1));
    EXPECT_EQ(slots.admits(ip(c.newcomer), cap, c.replacing), c.verdict);
  }
}

TEST(Subnets, EightPerHostAnd512InAllHoldWhateverTheCap) {
  const core::SubnetCap generous{.per_subnet = 512, .from = 512};
  using V = core::SlotCounts::Verdict;
  core::SlotCounts slots;
  for (int i = 0; i < 8; ++i) slots.add(ip("2001:db8:0:1::" + std::to_string(i + 1)));
  // Another address of the same /64 is the same host.
  EXPECT_EQ(slots.admits(ip("2001:db8:0:1:ffff::9"), generous, false), V::host_full);
  EXPECT_EQ(slots.admits(ip("2001:db8:0:1:ffff::9"), generous, true), V::admitted);
  EXPECT_EQ(slots.admits(ip("2001:db8:0:2::1"), generous, false), V::admitted);
  for (int i = 0; i < 504; ++i) slots.add(protocol::IpAddress::v4(10, static_cast<std::uint8_t>(i / 8), 0, 1));
  EXPECT_EQ(slots.established(), 512u);
  EXPECT_EQ(slots.admits(ip("203.0.113.1"), generous, false), V::server_full);
  slots.remove(protocol::IpAddress::v4(10, 0, 0, 1));
  EXPECT_EQ(slots.admits(ip("203.0.113.1"), generous, false), V::admitted);
  EXPECT_EQ(slots.host(protocol::IpAddress::v4(10, 0, 0, 1)), 7u);
}

TEST(Subnets, ManyHostsOfOneSubnetGetEverySlotOfAnEmptyServerUpToTheThreshold) {
  CoreHarness h;
  h.core.set_subnet_cap({.per_subnet = 16, .from = 24});
  // 4 hosts of 10.0.0.0/24 with 8 connections each: the first 24 come in
  // while the server is below its threshold, then the subnet is capped.
  std::size_t accepted = 0, refused = 0;
  for (std::uint8_t host = 1; host <= 4; ++host) {
    for (std::uint16_t port = 1; port <= 8; ++port) {
      auto& p = h.connect(address_v4(host, port));
      if (p.client.connected()) ++accepted;
      if (p.client.reject_reason == 2) ++refused;
    }
  }
  EXPECT_EQ(accepted, 24u);
  EXPECT_EQ(refused, 8u);
  EXPECT_EQ(h.connections().size(), 24u);
  // Another subnet still gets in.
  EXPECT_TRUE(h.connect(address_v4(1, 1, 11)).client.connected());
  EXPECT_EQ(h.connections().size(), 25u);
}

// ---------------------------------------------------------------------------
// IPv6 bans and kicks by /64
// ---------------------------------------------------------------------------

TEST(Bans, AnIpv6EntryCoversItsSlash64AndAnIpv4EntryOnlyItself) {
  core::moderation::BanList list;
  list.insert(ip("2001:db8:0:5::17"), "Ann");
  list.insert(ip("198.51.100.2"), "Bo");
  list.insert(ip("2001:db8:0:9:ffff:ffff:ffff:ffff"), "Cy");
  const struct {
    const char* address;
    bool banned;
  } cases[] = {
      {"2001:db8:0:5::17", true},
      {"2001:db8:0:5::18", true},
      {"2001:db8:0:5:ffff:ffff:ffff:ffff", true},
      {"2001:db8:0:5::", true},
      {"2001:db8:0:4:ffff:ffff:ffff:ffff", false},
      {"2001:db8:0:6::", false},
      {"2001:db8:0:9::1", true},
      {"2001:db8:0:a::1", false},
      {"198.51.100.2", true},
      {"::ffff:198.51.100.2", true},
      {"198.51.100.3", false},
      {"198.51.100.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(list.contains(ip(c.address)), c.banned);
  }
  // The file keeps the exact addresses.
  EXPECT_EQ(list.text(),
            "{\n  \"198.51.100.2\": \"Bo\",\n  \"2001:db8:0:5::17\": \"Ann\",\n  \"2001:db8:0:9:ffff:ffff:ffff:ffff\": "
            "\"Cy\"\n}\n");
}

protocol::SocketAddress v6(std::string_view text, std::uint16_t port) {
  protocol::SocketAddress a;
  a.ip = ip(text);
  a.port = port;
  return a;
}

TEST(Bans, AnIpBanClosesAndKeepsOutTheWholeSlash64) {
  CoreHarness h;
  auto& banned = h.player("Ann", v6("2001:db8:0:5::17", 5000));
  auto& neighbour = h.player("Bo", v6("2001:db8:0:5::99", 5000));
  auto& other = h.player("Cy", v6("2001:db8:0:6::17", 5000));
  core::moderation::BanList bans;
  bans.insert(ip("2001:db8:0:5::17"), "Ann");
  h.core.set_bans(core::moderation::BanKind::ip_bans, bans);
  EXPECT_EQ(h.core.close_banned(h.now), 2u);
  EXPECT_FALSE(h.connections().contains(banned.client.id));
  EXPECT_FALSE(h.connections().contains(neighbour.client.id));
  EXPECT_TRUE(h.connections().contains(other.client.id));
  // The next address of the /64 gets no answer.
  client::Client next = *client::Client::create(h.core.build());
  h.inject(v6("2001:db8:0:5::100", 5000), next.connect_datagram());
  EXPECT_TRUE(h.core.take_outbox().empty());
}

TEST(Kicks, AKickedPlayerCannotComeBackFromTheNextAddressOfItsSlash64) {
  CoreHarness h;
  auto& host = h.player("Host", v6("2001:db8:1:1::1", 5000));
  h.send(host, harness::freeskate_game(42, true));
  const std::uint32_t game = *CoreAccess::game_of(h.core, host.client.id);
  auto& kicked = h.player("Ann", v6("2001:db8:0:5::17", 5000));
  h.send(kicked, protocol::JoinLobby{game});
  ASSERT_EQ(CoreAccess::game_of(h.core, kicked.client.id), game);
  h.send(host, protocol::HostCommand{protocol::HostCommand::kick, *kicked.client.user_id});
  ASSERT_FALSE(CoreAccess::game_of(h.core, kicked.client.id));

  auto& again = h.player("Ann2", v6("2001:db8:0:5::18", 5000));
  h.send(again, protocol::JoinLobby{game});
  EXPECT_FALSE(CoreAccess::game_of(h.core, again.client.id));
  const std::vector<protocol::JoinResult> results = again.client.take<protocol::JoinResult>();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back().code, protocol::JoinResult::refused);

  auto& elsewhere = h.player("Bo", v6("2001:db8:0:6::17", 5000));
  h.send(elsewhere, protocol::JoinLobby{game});
  EXPECT_EQ(CoreAccess::game_of(h.core, elsewhere.client.id), game);
}

// ---------------------------------------------------------------------------
// The pool of unproven connections
// ---------------------------------------------------------------------------

core::Unproven entry(std::uint32_t id, std::uint8_t host, core::Instant at) {
  return core::Unproven{id,      address_v4(host, 5000),
                        id,      protocol::crypto::PublicKey{},
                        nullptr, protocol::codec::Bytes(protocol::transport::accept_size, 0),
                        at,      std::nullopt,
                        false};
}

TEST(UnprovenPool, EvictsTheOldestWhenFullAndExpiresByAge) {
  core::UnprovenPool pool(core::UnprovenPool::capacity, core::UnprovenPool::lifetime);
  const core::Instant t0{std::chrono::hours(5)};
  for (std::uint32_t id = 1; id <= core::UnprovenPool::capacity; ++id)
    EXPECT_FALSE(pool.add(entry(id, static_cast<std::uint8_t>(id), t0 + std::chrono::microseconds(id))));
  EXPECT_EQ(pool.size(), core::UnprovenPool::capacity);
  std::optional<core::Unproven> evicted = pool.add(entry(100000, 1, t0 + 1s));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->id, 1u);
  EXPECT_FALSE(pool.contains(1));
  EXPECT_EQ(pool.size(), core::UnprovenPool::capacity);
  ASSERT_TRUE(pool.take(2));
  EXPECT_FALSE(pool.add(entry(100001, 2, t0 + 1s)));  // room again: nothing evicted

  EXPECT_EQ(pool.next_expiry(), t0 + std::chrono::microseconds(3) + core::UnprovenPool::lifetime);
  EXPECT_TRUE(pool.expire(t0 + core::UnprovenPool::lifetime).empty());
  const std::vector<core::Unproven> gone = pool.expire(t0 + 2s + std::chrono::microseconds(10));
  ASSERT_EQ(gone.size(), 8u);  // ids 3 to 10
  EXPECT_EQ(gone.front().id, 3u);
  EXPECT_EQ(gone.back().id, 10u);
  // Ids 11 to the capacity; the two added at t0 + 1 s stay until t0 + 3 s.
  EXPECT_EQ(pool.expire(t0 + 3s - 1ns).size(), core::UnprovenPool::capacity - 10);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.expire(t0 + 3s).size(), 2u);
  EXPECT_EQ(pool.next_expiry(), core::Instant::max());
}

TEST(UnprovenPool, AConnectMakesNoConnectionUntilTheClientsFirstSealedDatagram) {
  CoreHarness h;
  const protocol::SocketAddress a = address_v4(1, 5000);
  auto& p = h.connect_unproven(a);
  ASSERT_TRUE(p.client.connected());  // the client has its Accept
  EXPECT_TRUE(h.connections().empty());
  EXPECT_EQ(h.core.unproven(), 1u);
  EXPECT_FALSE(h.logged("connection 1 from 10.0.0.1:5000"));

  // A datagram that does not open under the connection's keys proves
  // nothing, even from the right address.
  std::vector<protocol::codec::Bytes> sent = p.client.poll(h.now + 250ms);
  ASSERT_EQ(sent.size(), 1u);
  protocol::codec::Bytes forged = sent[0];
  forged.back() ^= 1;
  h.inject(a, forged);
  protocol::SocketAddress other = a;
  other.port = 5001;
  h.inject(other, sent[0]);
  EXPECT_TRUE(h.connections().empty());

  h.inject(a, sent[0]);
  EXPECT_EQ(h.connections().size(), 1u);
  EXPECT_EQ(h.core.unproven(), 0u);
  EXPECT_TRUE(h.logged("connection 1 from 10.0.0.1:5000"));
  EXPECT_EQ(h.connections().all().at(1).connected_at, h.now);
}

// A client that follows the transport's rules and has nothing to say after
// the Accept sends its first keep-alive 250 ms later: that proves it.
TEST(UnprovenPool, AnIdleClientIsProvenByItsFirstKeepAlive) {
  CoreHarness h;
  auto& p = h.connect_unproven(address_v4(1, 5000));
  h.advance(200ms);
  EXPECT_TRUE(h.connections().empty());
  h.advance(100ms);
  EXPECT_EQ(h.connections().size(), 1u);
  // It signs in at its leisure, within the sign-in deadline.
  h.advance(5s);
  h.send(p, protocol::SignIn{"Ann", "1.0"});
  EXPECT_TRUE(p.client.user_id);
}

TEST(UnprovenPool, AClientThatSignsInAtOnceIsProvenByItsSignIn) {
  CoreHarness h;
  auto& p = h.connect_unproven(address_v4(1, 5000));
  h.send(p, protocol::SignIn{"Ann", "1.0"});
  EXPECT_TRUE(p.client.user_id);
  EXPECT_EQ(h.connections().size(), 1u);
}

// A source that never answers is sent its Accept (again for each repeated
// Connect) and nothing else: no keep-alive, no Disconnect.
TEST(UnprovenPool, ASourceThatNeverAnswersIsSentOnlyItsAccept) {
  CoreHarness h;
  struct Source {
    protocol::SocketAddress address;
    client::Client client;
  };
  std::vector<Source> sources;
  for (std::uint8_t i = 1; i <= 4; ++i)
    sources.push_back({address_v4(i, 6000, 12), *client::Client::create(h.core.build())});
  std::size_t in = 0;
  const auto connect = [&](Source& s) {
    const protocol::codec::Bytes d = s.client.connect_datagram();
    in += d.size();
    h.inject(s.address, d);
  };
  for (Source& s : sources) connect(s);
  connect(sources[1]);  // a lost Accept, asked for again
  // A fresh token from the same source replaces its unproven connection.
  sources[2].client = *client::Client::create(h.core.build());
  connect(sources[2]);
  h.advance(12s);
  std::size_t out = 0;
  std::size_t accepts = 0;
  for (const auto& [to, d] : h.unrouted) {
    out += d.size();
    if (kind_of(d) == protocol::transport::Kind::accept) ++accepts;
    EXPECT_EQ(kind_of(d), protocol::transport::Kind::accept) << to.to_string();
  }
  EXPECT_EQ(accepts, 6u);
  EXPECT_EQ(out, 6 * protocol::transport::accept_size);  // 64 bytes for each Connect's 60
  EXPECT_LE(out * 100, in * 107);
  EXPECT_EQ(h.core.unproven(), 0u);
  EXPECT_EQ(h.core.unproven_let_go(), 5u);  // four expired, one replaced
  EXPECT_TRUE(h.connections().empty());
}

TEST(UnprovenPool, AClientProvenTooLateIsToldItsConnectionIsGoneWhenItSpeaks) {
  CoreHarness h;
  const protocol::SocketAddress a = address_v4(1, 5000);
  client::Client c = *client::Client::create(h.core.build());
  h.inject(a, c.connect_datagram());
  for (auto& [to, d] : h.core.take_outbox()) c.receive(d, h.now);
  ASSERT_TRUE(c.connected());
  // The client is held up for the whole lifetime of its unproven
  // connection, which goes without a word.
  h.now += core::UnprovenPool::lifetime;
  h.core.update(h.now);
  EXPECT_TRUE(h.core.take_outbox().empty());
  EXPECT_EQ(h.core.unproven(), 0u);
  // Its late keep-alive makes no connection, but is answered with the
  // Disconnect; a forged one is not, and a new Connect gets it in.
  std::vector<protocol::codec::Bytes> late = c.poll(h.now);
  ASSERT_EQ(late.size(), 1u);
  protocol::codec::Bytes forged = late[0];
  forged.back() ^= 1;
  h.inject(a, forged);
  EXPECT_TRUE(h.core.take_outbox().empty());
  h.inject(a, late[0]);
  for (auto& [to, d] : h.core.take_outbox()) c.receive(d, h.now);
  EXPECT_EQ(c.status(), client::Client::Status::closed);
  EXPECT_EQ(c.disconnect_reason, 1);
  EXPECT_TRUE(h.connections().empty());
  auto& again = h.connect(a);
  EXPECT_TRUE(again.client.connected());
  EXPECT_EQ(h.connections().size(), 1u);
}

TEST(UnprovenPool, ANewTokenReplacesAnEstablishedConnectionOnlyOnceProven) {
  CoreHarness h;
  const protocol::SocketAddress a = address_v4(1, 5000);
  auto& old = h.player("Ann", a);
  const std::uint32_t old_id = old.client.id;
  // A Connect in Ann's name (anyone can send one) closes nothing.
  client::Client forged = *client::Client::create(h.core.build());
  h.inject(a, forged.connect_datagram());
  h.advance(3s);
  EXPECT_TRUE(h.connections().contains(old_id));
  EXPECT_EQ(old.client.status(), client::Client::Status::connected);
  // The client at that address connects again and proves it: the old
  // connection goes.
  auto& fresh = h.connect(a);
  ASSERT_TRUE(fresh.client.connected());
  EXPECT_FALSE(h.connections().contains(old_id));
  EXPECT_TRUE(h.connections().contains(fresh.client.id));
  EXPECT_TRUE(h.logged("connection " + std::to_string(old_id) + " closed (reason 1)"));
  EXPECT_EQ(h.connections().by_address().at(a), fresh.client.id);
}

TEST(UnprovenPool, AnUnprovenConnectionsDisconnectLetsItGoUnanswered) {
  CoreHarness h;
  const protocol::SocketAddress a = address_v4(1, 5000);
  auto& p = h.connect_unproven(a);
  const std::optional<protocol::codec::Bytes> bye = p.client.disconnect(0);
  ASSERT_TRUE(bye);
  h.inject(a, *bye);
  EXPECT_EQ(h.core.unproven(), 0u);
  EXPECT_TRUE(h.core.take_outbox().empty());
}

// Connects from 4,096 sources that never answer, one a second each, beside
// a full pool: a newcomer that keeps quiet until its first keep-alive is
// still there to be proven, and gets in.
TEST(UnprovenPool, ANewcomerGetsInWhileManySourcesNeverAnswer) {
  CoreHarness h;
  CoreAccess::fill_unproven(h.core, core::UnprovenPool::capacity, h.now);
  h.core.take_outbox();
  client::Client flood = *client::Client::create(h.core.build());
  std::size_t next_source = 0;
  const auto flood_for = [&](std::chrono::milliseconds span) {
    // 4,096 a second in 10 ms steps.
    for (auto t = 0ms; t < span; t += 10ms) {
      for (int i = 0; i < 41; ++i, ++next_source) {
        protocol::SocketAddress from = address_v4(static_cast<std::uint8_t>(next_source), 7000, 13);
        from.ip.bytes[2] = static_cast<std::uint8_t>(next_source >> 8);
        h.inject(from, flood.connect_datagram());
      }
      h.now += 10ms;
      h.settle();
    }
  };
  flood_for(100ms);
  auto& newcomer = h.connect_unproven(address_v4(1, 5000));
  ASSERT_TRUE(newcomer.client.connected());
  flood_for(400ms);
  EXPECT_EQ(h.connections().size(), 1u);
  EXPECT_TRUE(h.connections().contains(newcomer.client.id));
  EXPECT_EQ(h.core.unproven(), core::UnprovenPool::capacity);
  h.send(newcomer, protocol::SignIn{"Ann", "1.0"});
  EXPECT_TRUE(newcomer.client.user_id);
}

}  // namespace
}  // namespace tarvo2
