#include "endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixed_sessions.hpp"

using namespace tarvo2;
using namespace tarvo2::protocol::transport;
using namespace std::chrono_literals;
using protocol::crypto::Role;
using protocol::crypto::Session;

namespace {

const Instant t0 = Instant{} + 1000s;
constexpr std::uint32_t conn_id = 0x01020304;

using tarvo2::harness::client_session;
using tarvo2::harness::key_of;
using tarvo2::harness::server_session;

Bytes message_of(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

struct Chunk {
  std::uint8_t kind;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  Bytes bytes;
};

// A Data body as the peer would write it.
struct Body {
  std::uint32_t ack = 0;
  std::vector<Chunk> chunks;

  Body& reliable(std::uint32_t seq, bool last, Bytes bytes) {
    chunks.push_back({chunk_reliable, seq, std::uint8_t(last ? 1 : 0), std::move(bytes)});
    return *this;
  }
  Body& unreliable(Bytes bytes) {
    chunks.push_back({chunk_unreliable, 0, 0, std::move(bytes)});
    return *this;
  }
  Bytes plain(std::uint32_t id = conn_id) const {
    protocol::codec::Writer w;
    w.u8(magic0);
    w.u8(magic1);
    w.u8(protocol_version);
    w.u8(static_cast<std::uint8_t>(Kind::data));
    w.u32(id);
    w.u32(ack);
    for (const Chunk& c : chunks) {
      w.u8(c.kind);
      if (c.kind == chunk_reliable) {
        w.u32(c.seq);
        w.u8(c.flags);
      }
      w.bytes(c.bytes);
    }
    return std::move(w).into_bytes();
  }
};

// Parses an opened body (acknowledgement and chunks) written by an endpoint.
Body parse_body(const Bytes& body) {
  protocol::codec::Reader r(body);
  Body b;
  b.ack = r.u32().value();
  while (r.remaining()) {
    Chunk c{r.u8().value(), 0, 0, {}};
    if (c.kind == chunk_reliable) {
      c.seq = r.u32().value();
      c.flags = r.u8().value();
      auto v = r.bytes(max_piece).value();
      c.bytes.assign(v.begin(), v.end());
    } else {
      EXPECT_EQ(c.kind, chunk_unreliable);
      auto v = r.bytes(max_unreliable).value();
      c.bytes.assign(v.begin(), v.end());
    }
    b.chunks.push_back(std::move(c));
  }
  return b;
}

// A server endpoint and the client's raw session, to write and read datagrams
// by hand.
struct Fixture {
  Endpoint ep{conn_id, server_session(), t0};
  Session peer = client_session();

  ReceiveResult feed(const Body& body, Instant now) { return ep.receive_datagram(*peer.seal(body.plain(), 8), now); }
  // Polls and opens every datagram (checking header and size).
  std::vector<Body> poll(Instant now, std::vector<std::size_t>* sizes = nullptr) {
    std::vector<Body> out;
    for (const Bytes& d : ep.poll(now)) {
      EXPECT_LE(d.size(), max_datagram);
      EXPECT_EQ(read_connection_id(d), conn_id);
      EXPECT_EQ(d[3], static_cast<std::uint8_t>(Kind::data));
      if (sizes) sizes->push_back(d.size());
      auto body = peer.open(d, 8);
      EXPECT_TRUE(body);
      if (body) out.push_back(parse_body(*body));
    }
    return out;
  }
};

std::string error_of(const ReceiveResult& r) {
  return r.has_value() ? std::string("ok") : std::string(r.error().message);
}

}  // namespace

// ---------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------

TEST(Transport, ClearLayouts) {
  protocol::crypto::PublicKey pk = key_of(0x40);
  protocol::crypto::Proof proof;
  for (int i = 0; i < 16; ++i) proof[i] = static_cast<std::uint8_t>(0xA0 + i);

  Bytes c = connect_datagram(0x1122334455667788ull, pk, proof);
  ASSERT_EQ(c.size(), 60u);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 12),
            Bytes({0x32, 0x54, 0x0F, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), c.begin() + 12));
  EXPECT_TRUE(std::equal(proof.begin(), proof.end(), c.begin() + 44));
  auto pc = parse_connect(c);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->token, 0x1122334455667788ull);
  EXPECT_EQ(pc->client_public, pk);
  EXPECT_EQ(pc->proof, proof);
  Bytes longer = c;
  longer.push_back(0xEE);
  EXPECT_TRUE(parse_connect(longer));  // bytes after 60 are ignored
  EXPECT_FALSE(parse_connect(ByteView(c.data(), 59)));

  Bytes a = accept_datagram(0x1122334455667788ull, 0xAABBCCDD, pk, proof);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 16),
            Bytes({0x32, 0x54, 0x0F, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}));
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), a.begin() + 16));
  EXPECT_TRUE(std::equal(proof.begin(), proof.end(), a.begin() + 48));
  auto pa = parse_accept(a);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->token, 0x1122334455667788ull);
  EXPECT_EQ(pa->id, 0xAABBCCDDu);
  EXPECT_EQ(pa->server_public, pk);
  EXPECT_EQ(pa->proof, proof);
  EXPECT_FALSE(parse_accept(ByteView(a.data(), 63)));

  Bytes r = reject_datagram(7, reject_reason::bad_proof);
  EXPECT_EQ(r, Bytes({0x32, 0x54, 0x0F, 0x02, 7, 0, 0, 0, 0, 0, 0, 0, 4}));
  auto pr = parse_reject(r);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->token, 7u);
  EXPECT_EQ(pr->reason, 4);
  EXPECT_FALSE(parse_reject(ByteView(r.data(), 12)));

  // Wrong magic, version or kind.
  for (std::size_t at : {0, 1, 2, 3}) {
    Bytes bad = c;
    bad[at] ^= 0x01;
    EXPECT_FALSE(parse_connect(bad)) << at;
  }
  EXPECT_FALSE(parse_accept(c));
  EXPECT_FALSE(parse_reject(a));

  EXPECT_FALSE(parse_header(Bytes{0x32, 0x54, 0x0F}));
  EXPECT_FALSE(parse_header(Bytes{0x32, 0x55, 0x0F, 0}));
  auto h = parse_header(Bytes{0x32, 0x54, 0x0E, 9});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 14);
  EXPECT_EQ(h->kind, 9);
  EXPECT_EQ(read_token(ByteView(c.data(), 12)), 0x1122334455667788ull);
  EXPECT_FALSE(read_token(ByteView(c.data(), 11)));
  EXPECT_EQ(read_connection_id(ByteView(a.data(), 8)), 0x55667788u);
  EXPECT_FALSE(read_connection_id(ByteView(a.data(), 7)));
}

TEST(Transport, DisconnectDatagram) {
  Fixture f;
  auto d = f.ep.disconnect_datagram(7);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), disconnect_size);
  EXPECT_EQ(Bytes(d->begin(), d->begin() + 8), Bytes({0x32, 0x54, 0x0F, 0x04, 4, 3, 2, 1}));
  auto body = f.peer.open(*d, 8);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, Bytes{7});

  // The peer's Disconnect, as the endpoint opens it.
  Endpoint client(conn_id, client_session(), t0);
  auto cd = client.disconnect_datagram(0);
  ASSERT_TRUE(cd);
  EXPECT_EQ(f.ep.open_disconnect(*cd), 0);
  EXPECT_FALSE(f.ep.open_disconnect(*cd));  // replayed
  // An empty body does not count.
  Bytes empty_plain{0x32, 0x54, 0x0F, 0x04, 4, 3, 2, 1};
  EXPECT_FALSE(f.ep.open_disconnect(*f.peer.seal(empty_plain, 8)));
  // Forged.
  Bytes forged = *client.disconnect_datagram(0);
  forged.back() ^= 1;
  EXPECT_FALSE(f.ep.open_disconnect(forged));

  f.ep.session.set_send_counter(0xFFFFFFFF);
  EXPECT_FALSE(f.ep.disconnect_datagram(1));
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

TEST(Transport, ReliablePieces) {
  Fixture f;
  Bytes m = message_of(2500, 1);
  f.ep.send_reliable(m);
  ASSERT_EQ(f.ep.pending.size(), 3u);
  EXPECT_EQ(f.ep.next_send_seq, 3u);
  std::size_t sizes[] = {1000, 1000, 500};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Pending& p = f.ep.pending[i];
    EXPECT_EQ(p.seq, i);
    EXPECT_EQ(p.bytes.size(), sizes[i]);
    EXPECT_EQ(p.last, i == 2);
    EXPECT_EQ(p.sends, 0u);
    EXPECT_FALSE(p.first_sent);
  }
  f.ep.send_reliable({});
  ASSERT_EQ(f.ep.pending.size(), 4u);
  EXPECT_TRUE(f.ep.pending[3].bytes.empty());
  EXPECT_TRUE(f.ep.pending[3].last);
  EXPECT_EQ(f.ep.pending[3].seq, 3u);

  std::vector<std::size_t> dsizes;
  auto sent = f.poll(t0 + 1ms, &dsizes);
  // 12 + 1008 = 1020; a second 1000-byte piece would pass 1180.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(dsizes, (std::vector<std::size_t>{1040, 1040, 20 + 12 + 508 + 7}));
  Bytes joined;
  std::vector<std::uint32_t> seqs;
  for (const Body& b : sent)
    for (const Chunk& c : b.chunks) {
      seqs.push_back(c.seq);
      if (c.seq < 3) joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
      EXPECT_EQ(c.flags, (c.seq >= 2) ? 1 : 0);
    }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(joined, m);
  for (const Pending& p : f.ep.pending) {
    EXPECT_EQ(p.sends, 1u);
    EXPECT_EQ(p.first_sent, t0 + 1ms);
  }
  EXPECT_EQ(f.ep.oldest_unacked_sent(), t0 + 1ms);
  EXPECT_EQ(f.ep.last_sent, t0 + 1ms);

  // Nothing is due before the timeout (rto = 100 + 4 * 50 = 300 ms).
  EXPECT_EQ(f.ep.rto(), 300ms);
  EXPECT_TRUE(f.poll(t0 + 250ms).empty());
  auto again = f.poll(t0 + 301ms);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(f.ep.pending[0].sends, 2u);
  EXPECT_EQ(f.ep.pending[0].first_sent, t0 + 1ms);
  EXPECT_EQ(f.ep.pending[0].last_sent, t0 + 301ms);
}

TEST(Transport, SeventyPiecesOverTwoPolls) {
  Fixture f;
  for (int i = 0; i < 70; ++i) f.ep.send_reliable(message_of(1000, std::uint8_t(i)));
  f.ep.send_deferred(Bytes{1, 2, 3}, t0);
  f.ep.unreliable_out.push_back(Bytes{4, 5});
  auto first = f.poll(t0 + 1ms);
  ASSERT_EQ(first.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(first[i].chunks.size(), 1u);
    EXPECT_EQ(first[i].chunks[0].seq, i);
  }
  // The unreliable messages found no room and were dropped.
  EXPECT_TRUE(f.ep.unreliable_out.empty());
  EXPECT_TRUE(f.ep.deferred.empty());
  EXPECT_EQ(f.ep.pending[64].sends, 0u);
  auto second = f.poll(t0 + 2ms);
  ASSERT_EQ(second.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(second[i].chunks[0].seq, 64 + i);
}

TEST(Transport, PacksSmallPieces) {
  Fixture f;
  for (int i = 0; i < 30; ++i) f.ep.send_reliable(message_of(100, std::uint8_t(i)));
  std::vector<std::size_t> sizes;
  auto sent = f.poll(t0, &sizes);
  // A 100-byte piece takes 107 bytes; after 10 of them (12 + 1070 = 1082)
  // an 11th would need 1082 + 100 + 9 > 1180.
  ASSERT_EQ(sent.size(), 3u);
  for (const Body& b : sent) EXPECT_EQ(b.chunks.size(), 10u);
  for (std::size_t s : sizes) EXPECT_LE(s, 1200u);
}

TEST(Transport, UnreliableAndDeferred) {
  Fixture f;
  EXPECT_TRUE(f.ep.send_deferred(message_of(1164, 1), t0));
  EXPECT_FALSE(f.ep.send_deferred(message_of(1165, 1), t0));
  EXPECT_FALSE(f.ep.send_unreliable(message_of(1165, 1)));
  EXPECT_EQ(f.ep.deferred.size(), 1u);
  EXPECT_EQ(f.ep.deferred_since, t0);

  // Alone, a deferred message waits up to 60 ms.
  EXPECT_TRUE(f.poll(t0 + 59ms).empty());
  std::vector<std::size_t> sizes;
  auto sent = f.poll(t0 + 60ms, &sizes);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].chunks.size(), 1u);
  EXPECT_EQ(sent[0].chunks[0].kind, chunk_unreliable);
  EXPECT_EQ(sent[0].chunks[0].bytes, message_of(1164, 1));
  EXPECT_EQ(sizes[0], 1199u);  // 12 + 1 + 2 + 1164 + 20
  EXPECT_FALSE(f.ep.deferred_since);

  // With other traffic it leaves at once, after the unreliable messages.
  f.ep.send_deferred(Bytes{9}, t0 + 100ms);
  f.ep.send_unreliable(Bytes{8});
  sent = f.poll(t0 + 100ms);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].chunks.size(), 2u);
  EXPECT_EQ(sent[0].chunks[0].bytes, Bytes{8});
  EXPECT_EQ(sent[0].chunks[1].bytes, Bytes{9});

  f.ep.send_deferred(Bytes{7}, t0 + 200ms);
  f.ep.send_reliable(Bytes{6});
  sent = f.poll(t0 + 200ms);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].chunks.size(), 2u);
  EXPECT_EQ(sent[0].chunks[0].kind, chunk_reliable);
  EXPECT_EQ(sent[0].chunks[1].bytes, Bytes{7});

  // Unreliable messages beyond 64 datagrams are dropped.
  for (int i = 0; i < 100; ++i) f.ep.send_unreliable(message_of(1100, std::uint8_t(i)));
  sent = f.poll(t0 + 300ms);
  EXPECT_EQ(sent.size(), 64u);
  EXPECT_TRUE(f.ep.unreliable_out.empty());
}

// Shared messages are packed in the order queued among the endpoint's own
// unreliable and deferred messages: the datagrams are byte for byte those of
// queueing copies. The pool hands a buffer out again only once no queue
// holds it.
TEST(Transport, SharedMessagesPackAsCopies) {
  struct Step {
    bool shared;
    Bytes bytes;
  };
  const std::vector<Step> steps = {
      {true, message_of(300, 1)},  {false, message_of(5, 2)},   {true, message_of(700, 3)}, {true, message_of(190, 4)},
      {false, message_of(900, 5)}, {true, message_of(1164, 6)}, {false, message_of(1, 7)},  {true, message_of(40, 8)},
  };
  Fixture copies, shared;
  MessagePool pool;
  copies.ep.send_deferred(Bytes{9, 9}, t0);
  shared.ep.send_deferred(Bytes{9, 9}, t0);
  std::vector<SharedMessage> held;
  for (const Step& step : steps) {
    ASSERT_TRUE(copies.ep.send_unreliable(step.bytes));
    if (step.shared) {
      std::shared_ptr<Bytes> b = pool.take();
      *b = step.bytes;
      held.push_back(std::move(b));
      ASSERT_TRUE(shared.ep.send_shared(held.back()));
    } else {
      ASSERT_TRUE(shared.ep.send_unreliable(step.bytes));
    }
  }
  const std::vector<Bytes> expected = copies.ep.poll(t0 + 1ms);
  ASSERT_GE(expected.size(), 4u);
  EXPECT_EQ(shared.ep.poll(t0 + 1ms), expected);
  EXPECT_TRUE(shared.ep.shared_out.empty());
  EXPECT_TRUE(shared.ep.deferred.empty());

  // Too large for a datagram: refused, as send_unreliable refuses it.
  auto large = std::make_shared<const Bytes>(message_of(1165, 1));
  EXPECT_FALSE(shared.ep.send_shared(large));
  EXPECT_TRUE(shared.ep.shared_out.empty());

  // A shared message alone takes a waiting deferred message along.
  shared.ep.send_deferred(Bytes{7}, t0 + 10ms);
  ASSERT_TRUE(shared.ep.send_shared(held[0]));
  auto sent = shared.poll(t0 + 10ms);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].chunks.size(), 2u);
  EXPECT_EQ(sent[0].chunks[0].bytes, message_of(300, 1));
  EXPECT_EQ(sent[0].chunks[1].bytes, Bytes{7});

  // Beyond 64 datagrams the rest is dropped and the queue emptied.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(shared.ep.send_shared(held[3]));
  EXPECT_EQ(shared.poll(t0 + 20ms).size(), 64u);
  EXPECT_TRUE(shared.ep.shared_out.empty());

  // Buffers still held are not handed out; released ones are, emptied.
  const Bytes* first = held[0].get();
  std::vector<const Bytes*> in_use;
  for (const SharedMessage& m : held) in_use.push_back(m.get());
  std::shared_ptr<Bytes> fresh = pool.take();
  EXPECT_EQ(std::find(in_use.begin(), in_use.end(), fresh.get()), in_use.end());
  held.clear();
  fresh.reset();
  bool reused = false;
  for (int i = 0; i < 16 && !reused; ++i) {
    std::shared_ptr<Bytes> b = pool.take();
    EXPECT_TRUE(b->empty());
    reused = b.get() == first;
  }
  EXPECT_TRUE(reused);
}

// A handled message's buffer, handed back, carries the next message
// received or queued, with that message's bytes; a buffer larger than any
// unreliable message is not kept.
TEST(Transport, RecycledBuffersCarryTheNextMessages) {
  Fixture f;
  ASSERT_TRUE(f.feed(Body{}.unreliable(message_of(300, 1)), t0));
  Bytes first = *f.ep.take_unreliable();
  const std::uint8_t* storage = first.data();
  f.ep.recycle(std::move(first));
  ASSERT_TRUE(f.feed(Body{}.unreliable(message_of(20, 2)), t0));
  Bytes second = *f.ep.take_unreliable();
  EXPECT_EQ(second.data(), storage);
  EXPECT_EQ(second, message_of(20, 2));

  f.ep.recycle(std::move(second));
  ASSERT_TRUE(f.ep.send_unreliable(message_of(50, 3)));
  EXPECT_EQ(f.ep.unreliable_out.back().data(), storage);
  const auto sent = f.poll(t0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chunks.back().bytes, message_of(50, 3));

  // That buffer went back to the spares when packed. A large one is not
  // kept, so the next message received still gets the small one.
  f.ep.recycle(Bytes(max_message / 2, 7));
  ASSERT_TRUE(f.feed(Body{}.unreliable(message_of(10, 4)), t0));
  const Bytes third = *f.ep.take_unreliable();
  EXPECT_EQ(third.data(), storage);
  EXPECT_EQ(third, message_of(10, 4));
}

// Datagrams sealed into spare buffers (larger or smaller than needed, with
// old contents) are the same bytes as datagrams sealed into new ones.
TEST(Transport, PollSealsIntoSpareBuffers) {
  Fixture fresh;
  Fixture reusing;
  for (Fixture* f : {&fresh, &reusing}) {
    f->ep.send_reliable(message_of(2500, 1));
    ASSERT_TRUE(f->ep.send_unreliable(message_of(40, 2)));
  }
  std::vector<Bytes> spares;
  spares.push_back(Bytes(max_datagram, 0xEE));
  spares.push_back(Bytes(3, 0xEE));
  const std::uint8_t* large = spares[0].data();
  std::vector<Bytes> expected;
  std::vector<Bytes> got;
  ASSERT_EQ(fresh.ep.poll(t0, expected), 3u);
  ASSERT_EQ(reusing.ep.poll(t0, got, &spares), 3u);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got[1].data(), large);  // taken from the end: the small one first
  EXPECT_TRUE(spares.empty());
}

TEST(Transport, KeepAliveAndOwedAck) {
  Fixture f;
  EXPECT_TRUE(f.poll(t0 + 249ms).empty());
  for (int k = 1; k <= 4; ++k) {
    std::vector<std::size_t> sizes;
    auto sent = f.poll(t0 + k * 250ms, &sizes);
    ASSERT_EQ(sent.size(), 1u) << k;
    EXPECT_EQ(sizes[0], keep_alive_size);
    EXPECT_TRUE(sent[0].chunks.empty());
    EXPECT_TRUE(f.poll(t0 + k * 250ms + 249ms).empty());
  }

  // A received piece makes an acknowledgement due after 60 ms.
  Instant t = t0 + 1100ms;
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(0, true, {1}), t)), "ok");
  EXPECT_EQ(f.ep.ack_owed_since, t);
  EXPECT_TRUE(f.poll(t + 59ms).empty());
  auto sent = f.poll(t + 60ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, 1u);
  EXPECT_FALSE(f.ep.ack_owed_since);

  // A duplicate of a delivered piece is ignored but owes an acknowledgement.
  t += 100ms;
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(0, true, {1}), t)), "ok");
  EXPECT_EQ(f.ep.inbox.size(), 1u);
  EXPECT_EQ(f.ep.next_recv_seq, 1u);
  EXPECT_EQ(f.ep.ack_owed_since, t);
  EXPECT_TRUE(f.poll(t + 59ms).empty());
  sent = f.poll(t + 60ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, 1u);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

TEST(Transport, OutOfOrderPieces) {
  Fixture f;
  f.ep.next_recv_seq = 5;
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(5, true, {5}), t0)), "ok");
  ASSERT_EQ(f.ep.inbox.size(), 1u);
  EXPECT_EQ(f.ep.inbox.back(), Bytes{5});
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(7, true, {7}), t0)), "ok");
  EXPECT_EQ(f.ep.inbox.size(), 1u);
  EXPECT_EQ(f.ep.out_of_order.size(), 1u);
  EXPECT_EQ(f.ep.next_recv_seq, 6u);
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(6, true, {6}), t0)), "ok");
  ASSERT_EQ(f.ep.inbox.size(), 3u);
  EXPECT_EQ(f.ep.inbox[1], Bytes{6});
  EXPECT_EQ(f.ep.inbox[2], Bytes{7});
  EXPECT_TRUE(f.ep.out_of_order.empty());
  EXPECT_EQ(f.ep.next_recv_seq, 8u);
  EXPECT_EQ(f.ep.take_reliable(), Bytes{5});
  EXPECT_EQ(f.ep.inbox.size(), 2u);
}

TEST(Transport, MultiPieceMessageAndFirstCopyWins) {
  Fixture f;
  Bytes m = message_of(2500, 3);
  Bytes p0(m.begin(), m.begin() + 1000), p1(m.begin() + 1000, m.begin() + 2000), p2(m.begin() + 2000, m.end());
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(2, true, p2), t0)), "ok");
  // A second copy of 2 with other bytes: the first copy wins.
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(2, true, Bytes(500, 0xEE)), t0)), "ok");
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(0, false, p0).reliable(1, false, p1), t0)), "ok");
  ASSERT_EQ(f.ep.inbox.size(), 1u);
  EXPECT_EQ(f.ep.inbox[0], m);
  EXPECT_TRUE(f.ep.reassembly.empty());

  // Unreliable messages in the same datagram, in order.
  ASSERT_EQ(error_of(f.feed(Body{}.unreliable({1}).unreliable({}).unreliable(message_of(1164, 0)), t0)), "ok");
  ASSERT_EQ(f.ep.unreliable_in.size(), 3u);
  EXPECT_EQ(f.ep.take_unreliable(), Bytes{1});
  EXPECT_EQ(f.ep.take_unreliable(), Bytes{});
}

TEST(Transport, ReceiveWindow) {
  Fixture f;
  f.ep.next_recv_seq = 1000;
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(1000 + 511, true, {1}), t0)), "ok");
  EXPECT_TRUE(f.ep.out_of_order.contains(1511));
  // Long delivered pieces are ignored.
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(999, true, {1}), t0)), "ok");
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(1000u - 0x7FFFFFFFu, true, {1}), t0)), "ok");
  EXPECT_EQ(f.ep.out_of_order.size(), 1u);
  EXPECT_EQ(error_of(f.feed(Body{}.reliable(1000 + 512, true, {1}), t0)), errors::piece_too_far);

  // Around the wrap of the sequence numbers.
  Fixture g;
  g.ep.next_recv_seq = 0xFFFFFFFF;
  ASSERT_EQ(error_of(g.feed(Body{}.reliable(0, true, {2}), t0)), "ok");
  ASSERT_EQ(error_of(g.feed(Body{}.reliable(0xFFFFFFFF, false, {1}), t0)), "ok");
  ASSERT_EQ(g.ep.inbox.size(), 1u);
  EXPECT_EQ(g.ep.inbox[0], Bytes({1, 2}));
  EXPECT_EQ(g.ep.next_recv_seq, 1u);
}

TEST(Transport, Acknowledgements) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.ep.send_reliable(Bytes{std::uint8_t(i)});
  f.poll(t0);
  // One below the oldest pending piece: ignored.
  Body old;
  old.ack = 0xFFFFFFFF;
  ASSERT_EQ(error_of(f.feed(old, t0 + 10ms)), "ok");
  EXPECT_EQ(f.ep.pending.size(), 5u);
  Body two;
  two.ack = 2;
  ASSERT_EQ(error_of(f.feed(two, t0 + 10ms)), "ok");
  EXPECT_EQ(f.ep.pending.size(), 3u);
  EXPECT_EQ(f.ep.pending.front().seq, 2u);
  ASSERT_EQ(error_of(f.feed(old, t0 + 10ms)), "ok");  // now older still
  ASSERT_EQ(error_of(f.feed(two, t0 + 10ms)), "ok");  // the same again
  EXPECT_EQ(f.ep.pending.size(), 3u);
  // Equal to next_send_seq: everything.
  Body all;
  all.ack = 5;
  ASSERT_EQ(error_of(f.feed(all, t0 + 10ms)), "ok");
  EXPECT_TRUE(f.ep.pending.empty());
  EXPECT_FALSE(f.ep.oldest_unacked_sent());
  // Above it: failure.
  Body above;
  above.ack = 6;
  EXPECT_EQ(error_of(f.feed(above, t0 + 10ms)), errors::ack_unsent);

  // Pieces queued but never sent may be acknowledged too (the rule is about
  // next_send_seq), and an empty endpoint accepts ack = next_send_seq = 0.
  Fixture g;
  ASSERT_EQ(error_of(g.feed(Body{}, t0)), "ok");
  Body one;
  one.ack = 1;
  EXPECT_EQ(error_of(g.feed(one, t0)), errors::ack_unsent);
}

TEST(Transport, RoundTripEstimate) {
  Fixture f;
  f.ep.send_reliable(Bytes{1});
  f.ep.send_reliable(Bytes{2});
  f.poll(t0);
  Body ack1;
  ack1.ack = 1;
  ASSERT_EQ(error_of(f.feed(ack1, t0 + 80ms)), "ok");
  // rttvar = (3 * 50 + |100 - 80|) / 4 = 42.5; srtt = (7 * 100 + 80) / 8 = 97.5.
  EXPECT_EQ(f.ep.rttvar, 42500us);
  EXPECT_EQ(f.ep.srtt, 97500us);
  EXPECT_EQ(f.ep.rto(), 267500us);

  // Karn: a re-sent piece gives no sample.
  f.poll(t0 + 400ms);
  EXPECT_EQ(f.ep.pending.front().sends, 2u);
  Body ack2;
  ack2.ack = 2;
  ASSERT_EQ(error_of(f.feed(ack2, t0 + 410ms)), "ok");
  EXPECT_EQ(f.ep.srtt, 97500us);
  EXPECT_EQ(f.ep.rttvar, 42500us);

  // The timeout is clamped to 40..600 ms.
  f.ep.srtt = 1ms;
  f.ep.rttvar = 1ms;
  EXPECT_EQ(f.ep.rto(), 40ms);
  f.ep.srtt = 500ms;
  f.ep.rttvar = 100ms;
  EXPECT_EQ(f.ep.rto(), 600ms);
}

TEST(Transport, MalformedBodies) {
  auto with_tail = [](Bytes tail) {
    Bytes plain = Body{}.plain();
    plain.insert(plain.end(), tail.begin(), tail.end());
    return plain;
  };
  struct Case {
    const char* name;
    Bytes plain;
    const char* error;
  } cases[] = {
      {"no acknowledgement", Bytes{0x32, 0x54, 0x0F, 3, 4, 3, 2, 1, 0, 0, 0}, "truncated"},
      {"empty body", Bytes{0x32, 0x54, 0x0F, 3, 4, 3, 2, 1}, "truncated"},
      {"reliable header cut", with_tail({1, 0, 0, 0, 0}), "truncated"},
      {"reliable no length", with_tail({1, 0, 0, 0, 0, 1}), "truncated"},
      {"piece above 1000", with_tail([] {
         Bytes b{1, 0, 0, 0, 0, 1, 0xE9, 0x07};  // 1001
         b.resize(b.size() + 1001);
         return b;
       }()),
       "length out of range"},
      {"piece beyond the end", with_tail({1, 0, 0, 0, 0, 1, 5, 1, 2}), "length out of range"},
      {"unreliable above 1164", with_tail([] {
         Bytes b{2, 0x8D, 0x09};  // 1165
         b.resize(b.size() + 1165);
         return b;
       }()),
       "length out of range"},
      {"unreliable beyond the end", with_tail({2, 3, 1}), "length out of range"},
      {"unreliable no length", with_tail({2}), "truncated"},
      {"varint too long", with_tail({2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "varint too long"},
      {"unknown chunk", with_tail({3}), "unknown chunk"},
      {"chunk kind 0", with_tail({0}), "unknown chunk"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Instant later = t0 + 5s;
    auto r = f.ep.receive_datagram(*f.peer.seal(c.plain, 8), later);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_STREQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(f.ep.last_received, t0) << c.name;
  }

  // Everything applied before a failure stays applied.
  Fixture f;
  Bytes plain = Body{}.reliable(0, true, {1}).unreliable({2}).plain();
  plain.push_back(9);
  EXPECT_EQ(error_of(f.ep.receive_datagram(*f.peer.seal(plain, 8), t0)), "unknown chunk");
  EXPECT_EQ(f.ep.inbox.size(), 1u);
  EXPECT_EQ(f.ep.unreliable_in.size(), 1u);
}

TEST(Transport, MessageSizeCap) {
  Fixture f;
  // 132 pieces of 1000 and one of 96 make exactly 132096 bytes: accepted.
  for (std::uint32_t i = 0; i < 132; ++i)
    ASSERT_EQ(error_of(f.feed(Body{}.reliable(i, false, message_of(1000, 0)), t0)), "ok");
  ASSERT_EQ(error_of(f.feed(Body{}.reliable(132, true, message_of(96, 0)), t0)), "ok");
  ASSERT_EQ(f.ep.inbox.size(), 1u);
  EXPECT_EQ(f.ep.inbox[0].size(), max_message);

  // One byte more fails, also when the run is completed out of order.
  Fixture g;
  for (std::uint32_t i = 1; i < 133; ++i)
    ASSERT_EQ(error_of(g.feed(Body{}.reliable(i, i == 132, message_of(i == 132 ? 97 : 1000, 0)), t0)), "ok");
  EXPECT_EQ(error_of(g.feed(Body{}.reliable(0, false, message_of(1000, 0)), t0)), errors::message_too_long);
}

TEST(Transport, OpeningAndLastReceived) {
  Fixture f;
  Bytes good = *f.peer.seal(Body{}.plain(), 8);
  Bytes forged = good;
  forged[5] ^= 1;  // the connection id is authenticated
  auto r = f.ep.receive_datagram(forged, t0 + 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.ep.last_received, t0);
  // Truncated datagrams do not open.
  for (std::size_t n : {0, 7, 8, 12, 27, 31}) {
    auto t = f.ep.receive_datagram(ByteView(good.data(), n), t0 + 1s);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(*t);
  }
  // An acknowledgement-only body updates last_received.
  r = f.ep.receive_datagram(good, t0 + 2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(f.ep.last_received, t0 + 2s);
  // Replayed: not opened.
  r = f.ep.receive_datagram(good, t0 + 3s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.ep.last_received, t0 + 2s);
}

TEST(Transport, CounterExhaustedSealsNothing) {
  Fixture f;
  f.ep.send_reliable(Bytes{1});
  f.ep.session.set_send_counter(0xFFFFFFFF);
  EXPECT_TRUE(f.ep.poll(t0 + 1s).empty());
  EXPECT_EQ(f.ep.last_sent, t0);
}

// ---------------------------------------------------------------------------
// What a peer that does not acknowledge can cost: re-sends, pieces in
// flight, the queue, pieces held
// ---------------------------------------------------------------------------

namespace {

// Polls every 5 ms from `from` to `to`, the peer saying nothing, or only
// stale acknowledgements every `heard` when given; collects what was sent.
struct Resent {
  std::uint64_t bytes = 0;        // sealed bytes of every datagram
  std::vector<Instant> oldest;    // when the oldest piece went again
  std::uint32_t highest_seq = 0;  // the highest sequence number re-sent
};
Resent watch_resends(Fixture& f, Instant from, Instant to, std::optional<Duration> heard = std::nullopt) {
  Resent r;
  const std::uint32_t oldest = f.ep.pending.front().seq;
  Instant next_heard = from;
  for (Instant now = from; now < to; now += 5ms) {
    if (heard && now >= next_heard) {
      Body stale;
      stale.ack = oldest;
      EXPECT_EQ(error_of(f.feed(stale, now)), "ok");
      next_heard = now + *heard;
    }
    const std::vector<Bytes> sent = f.ep.poll(now);
    // Nothing is due again at once: a poll that waits on the bucket or a
    // timer does not come round every pass.
    if (sent.size() < max_datagrams_per_poll) {
      EXPECT_GT(f.ep.poll_due(), now);
    }
    for (const Bytes& d : sent) {
      r.bytes += d.size();
      const Body b = parse_body(*f.peer.open(d, 8));
      for (const Chunk& c : b.chunks) {
        if (c.seq == oldest) r.oldest.push_back(now);
        r.highest_seq = std::max(r.highest_seq, c.seq);
      }
    }
  }
  return r;
}

}  // namespace

// A peer that goes silent with 80 pieces in flight: only the oldest 64 are
// sent again, the timer doubles up to 3 s, and the 10 s until the connection
// times out cost at most the re-send bucket (64 KB, then 6 KB a second) and
// keep-alives: under 13 KB a second besides the first sending.
TEST(Transport, SilentPeerBacksOff) {
  Fixture f;
  for (int i = 0; i < 100; ++i) f.ep.send_reliable(message_of(1000, std::uint8_t(i)));
  const std::size_t first = f.poll(t0).size() + f.poll(t0).size();
  ASSERT_EQ(first, initial_in_flight_bytes / 1000);
  const Resent r = watch_resends(f, t0 + 5ms, t0 + 10s);
  EXPECT_LE(r.highest_seq, 63u);
  ASSERT_GE(r.oldest.size(), 5u);
  // 300 ms, then doubling, at most 3 s; later by up to the time the bucket
  // takes to hold the piece again (1009 bytes at 6 KB a second), and the
  // 5 ms of the polls.
  Instant last = t0;
  Duration expected = f.ep.rto();
  for (Instant at : r.oldest) {
    EXPECT_GE(at - last, expected) << "re-send " << (&at - r.oldest.data());
    EXPECT_LE(at - last, expected + 175ms) << "re-send " << (&at - r.oldest.data());
    last = at;
    expected = std::min<Duration>(2 * expected, max_resend_interval);
  }
  EXPECT_EQ(f.ep.resend_timeout(), max_resend_interval);
  EXPECT_LE(r.bytes, 13000u * 10);
  EXPECT_LE(r.bytes, resend_burst + resend_rate * 10 + 64 * (keep_alive_size + 30) + 40 * keep_alive_size);
}

// A peer that is heard but acknowledges nothing keeps the plain timer, and
// its re-sends are held to the bucket all the same.
TEST(Transport, HeardPeerKeepsTheTimerWithinTheBucket) {
  Fixture f;
  for (int i = 0; i < 100; ++i) f.ep.send_reliable(message_of(1000, std::uint8_t(i)));
  ASSERT_EQ(f.poll(t0).size() + f.poll(t0).size(), initial_in_flight_bytes / 1000);
  const Resent r = watch_resends(f, t0 + 5ms, t0 + 10s, 100ms);
  EXPECT_EQ(f.ep.backoff(), 0u);
  EXPECT_GT(r.oldest.size(), 10u);
  EXPECT_LE(r.bytes, resend_burst + resend_rate * 10 + 3000 * 50);
  EXPECT_LE(r.highest_seq, 63u);
}

// Something new acknowledged ends the back-off and pays for re-sends.
TEST(Transport, AcknowledgementEndsTheBackOff) {
  Fixture f;
  for (int i = 0; i < 100; ++i) f.ep.send_reliable(message_of(1000, std::uint8_t(i)));
  f.poll(t0);
  f.poll(t0);
  watch_resends(f, t0 + 5ms, t0 + 5s);
  EXPECT_GE(f.ep.backoff(), 3u);
  const std::size_t before = f.ep.resend_allowance();
  Body ack;
  ack.ack = 10;
  ASSERT_EQ(error_of(f.feed(ack, t0 + 5s)), "ok");
  EXPECT_EQ(f.ep.backoff(), 0u);
  EXPECT_EQ(f.ep.resend_timeout(), f.ep.rto());
  EXPECT_EQ(f.ep.resend_allowance(), std::min<std::size_t>(resend_burst, before + 2 * 10 * 1000));
  // The new oldest piece waited long already: it goes at once.
  bool resent = false;
  for (const Body& b : f.poll(t0 + 5s + 1ms))
    for (const Chunk& c : b.chunks) resent = resent || c.seq == 10;
  EXPECT_TRUE(resent);
}

// Pieces in flight stay within the receive window and a byte limit that
// starts at 80 KB and grows by what is acknowledged; the rest go as
// acknowledgements make room. The time-out counts from the queuing of the
// oldest piece, not from its first sending.
TEST(Transport, PiecesInFlight) {
  struct Case {
    std::size_t pieces, size, in_flight, after_ten;
  };
  const Case cases[] = {
      {300, 1000, initial_in_flight_bytes / 1000, initial_in_flight_bytes / 1000 + 10},  // bytes bind first
      {600, 10, max_in_flight, max_in_flight},                                           // the window binds first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    Fixture f;
    for (std::size_t i = 0; i < c.pieces; ++i) f.ep.send_reliable(message_of(c.size, 1));
    for (int i = 0; i < 10; ++i) f.poll(t0 + 1ms * i);
    EXPECT_EQ(f.ep.in_flight(), c.in_flight);
    EXPECT_EQ(f.ep.pending[c.in_flight - 1].sends, 1u);
    EXPECT_EQ(f.ep.pending[c.in_flight].sends, 0u);
    // Ten acknowledged: the limit grows by their bytes, and more go (before
    // any re-send is due).
    Body ack;
    ack.ack = 10;
    ASSERT_EQ(error_of(f.feed(ack, t0 + 20ms)), "ok");
    f.poll(t0 + 20ms);
    EXPECT_EQ(f.ep.in_flight(), c.after_ten);
    EXPECT_EQ(f.ep.pending[c.after_ten - 1].first_sent, t0 + 20ms);
    // Acknowledged up to pieces first sent late: the time-out still counts
    // from their queuing.
    ack.ack = static_cast<std::uint32_t>(c.in_flight);
    ASSERT_EQ(error_of(f.feed(ack, t0 + 30ms)), "ok");
    EXPECT_EQ(f.ep.oldest_queued(), t0);
    EXPECT_EQ(f.ep.oldest_unacked_sent(), t0 + 20ms);
  }
}

// The queue holds at most 2 MiB: the message that would pass it is refused
// and the endpoint says it overflowed; acknowledgements free the bytes.
TEST(Transport, QueueBound) {
  Fixture f;
  const Bytes big = message_of(max_message, 2);
  std::size_t queued = 0;
  while (queued + big.size() <= max_queued) {
    ASSERT_TRUE(f.ep.send_reliable(big));
    queued += big.size();
  }
  EXPECT_EQ(f.ep.queued_bytes(), queued);
  EXPECT_FALSE(f.ep.overflowed());
  EXPECT_FALSE(f.ep.send_reliable(big));
  EXPECT_TRUE(f.ep.overflowed());
  EXPECT_EQ(f.ep.queued_bytes(), queued);
  f.poll(t0);
  Body ack;
  ack.ack = 133;  // the first message's pieces
  ASSERT_EQ(error_of(f.feed(ack, t0 + 10ms)), "ok");
  EXPECT_EQ(f.ep.queued_bytes(), queued - big.size());
}

// Out-of-order pieces past the server-wide budget are ignored, not fatal,
// once a connection holds its reserve; pieces in order always go through,
// the message being put together stays within max_message, and an
// endpoint that goes gives its part back.
TEST(Transport, HeldPiecesBudget) {
  MemoryBudget budget(300 * 1000);
  std::optional<Fixture> a(std::in_place);
  Fixture b;
  a->ep.share_budget(budget);
  b.ep.share_budget(budget);
  // A: a message being put together, then pieces ahead until the budget.
  for (std::uint32_t s = 0; s < 100; ++s)
    ASSERT_EQ(error_of(a->feed(Body{}.reliable(s, false, Bytes(1000, 1)), t0)), "ok");
  EXPECT_LE(a->ep.reassembly.capacity(), max_message);
  for (std::uint32_t s = 101; s < 600; ++s)
    ASSERT_EQ(error_of(a->feed(Body{}.reliable(s, false, Bytes(1000, 1)), t0)), "ok");
  EXPECT_LT(a->ep.out_of_order.size(), 499u);
  EXPECT_LE(budget.held(), budget.held_limit());
  EXPECT_EQ(budget.held(), a->ep.held_bytes());
  // B: its reserve still holds pieces ahead; past it they are ignored.
  for (std::uint32_t s = 1; s < 100; ++s)
    ASSERT_EQ(error_of(b.feed(Body{}.reliable(s, true, Bytes(1000, 2)), t0)), "ok");
  const std::size_t reserved = held_reserve / (1000 + held_piece_overhead);
  EXPECT_EQ(b.ep.out_of_order.size(), reserved);
  // The piece in order goes through and delivers what it completes.
  ASSERT_EQ(error_of(b.feed(Body{}.reliable(0, true, Bytes(1000, 2)), t0)), "ok");
  EXPECT_EQ(b.ep.inbox.size(), 1 + reserved);
  EXPECT_TRUE(b.ep.out_of_order.empty());
  EXPECT_EQ(budget.held(), a->ep.held_bytes() + b.ep.held_bytes());
  // A moved keeps its part; A gone gives it back.
  Endpoint moved = std::move(a->ep);
  EXPECT_EQ(budget.held(), moved.held_bytes() + b.ep.held_bytes());
  { Endpoint gone = std::move(moved); }
  a.reset();
  EXPECT_EQ(budget.held(), b.ep.held_bytes());
}

// ---------------------------------------------------------------------------
// Two endpoints over a seeded lossy, duplicating, reordering link
// ---------------------------------------------------------------------------

namespace {

struct InFlight {
  Instant at;
  std::uint64_t order;
  Bytes bytes;
};

class LossyLink {
 public:
  LossyLink(std::uint32_t seed, double loss, double duplicate, Duration base, Duration jitter)
      : rng_(seed), loss_(loss), dup_(duplicate), base_(base), jitter_(jitter) {}

  void send(Bytes d, Instant now) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < loss_) return;
    int copies = u(rng_) < dup_ ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      auto delay = base_ + Duration(std::uniform_int_distribution<Duration::rep>(0, jitter_.count())(rng_));
      queue_.push_back({now + delay, order_++, d});
    }
  }
  // Datagrams that arrive by `now`, in arrival order.
  std::vector<Bytes> arrive(Instant now) {
    std::vector<InFlight> due;
    auto it = std::partition(queue_.begin(), queue_.end(), [&](const InFlight& f) { return f.at > now; });
    due.assign(std::make_move_iterator(it), std::make_move_iterator(queue_.end()));
    queue_.erase(it, queue_.end());
    std::sort(due.begin(), due.end(),
              [](const InFlight& a, const InFlight& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
    std::vector<Bytes> out;
    for (auto& f : due) out.push_back(std::move(f.bytes));
    return out;
  }
  bool empty() const { return queue_.empty(); }

 private:
  std::mt19937 rng_;
  double loss_, dup_;
  Duration base_, jitter_;
  std::vector<InFlight> queue_;
  std::uint64_t order_ = 0;
};

// What one simulated run measured: when delivery finished, the longest a
// piece waited unacknowledged since it was queued (the connection's
// time-out counts this), the longest a reliable message took from queuing
// to delivery, and what the two endpoints sent.
struct LinkFigures {
  Duration finished{};
  Duration oldest_wait{};
  Duration worst_latency{};
  std::vector<Duration> latencies;
  std::uint64_t datagrams = 0, bytes = 0;
};

LinkFigures simulate(std::uint32_t seed, double loss, double duplicate) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  LinkFigures figures;
  std::mt19937 rng(seed * 7919 + 1);
  Endpoint server(conn_id, server_session(), t0);
  Endpoint client(conn_id, client_session(), t0);
  LossyLink to_server(seed, loss, duplicate, 30ms, 100ms);
  LossyLink to_client(seed + 1000, loss, duplicate, 30ms, 100ms);

  std::vector<Bytes> sent_by_client, sent_by_server, got_by_server, got_by_client;
  std::vector<Instant> queued_by_client, queued_by_server;
  std::size_t unreliable_got = 0, unreliable_sent = 0;
  auto random_message = [&](std::size_t index) {
    std::size_t n;
    switch (rng() % 4) {
      case 0: n = 0; break;
      case 1: n = rng() % 200; break;
      case 2: n = rng() % 3000; break;
      default: n = 900 + rng() % 1200; break;
    }
    Bytes m(n);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    if (n >= 4) std::memcpy(m.data(), &index, 4);
    return m;
  };
  auto take = [&](Endpoint& e, std::vector<Bytes>& got, const std::vector<Instant>& queued, Instant now) {
    while (auto m = e.take_reliable()) {
      if (got.size() < queued.size()) {
        const Duration latency = now - queued[got.size()];
        figures.latencies.push_back(latency);
        figures.worst_latency = std::max(figures.worst_latency, latency);
      }
      got.push_back(std::move(*m));
    }
  };
  auto send = [&](Endpoint& e, LossyLink& link, Instant now) {
    for (Bytes& d : e.poll(now)) {
      EXPECT_LE(d.size(), max_datagram);
      ++figures.datagrams;
      figures.bytes += d.size();
      link.send(std::move(d), now);
    }
  };
  auto watch = [&](const Endpoint& e, Instant now) {
    // Neither side would time the other out for silence.
    EXPECT_LT(now - e.last_received, 10s);
    if (auto q = e.oldest_queued()) figures.oldest_wait = std::max(figures.oldest_wait, now - *q);
  };

  const int messages = 300;
  Instant now = t0;
  const Instant end = t0 + 600s;
  for (; now < end; now += 5ms) {
    // Queue new traffic during the first 30 s.
    if (now < t0 + 30s) {
      if (sent_by_client.size() < messages && rng() % 10 == 0) {
        sent_by_client.push_back(random_message(sent_by_client.size()));
        queued_by_client.push_back(now);
        client.send_reliable(sent_by_client.back());
      }
      if (sent_by_server.size() < messages && rng() % 10 == 0) {
        sent_by_server.push_back(random_message(sent_by_server.size()));
        queued_by_server.push_back(now);
        server.send_reliable(sent_by_server.back());
      }
      if (rng() % 4 == 0) {
        server.send_deferred(Bytes(20, 0xAB), now);
        ++unreliable_sent;
      }
      if (rng() % 8 == 0) {
        client.send_unreliable(Bytes(300, 0xCD));
        ++unreliable_sent;
      }
    }
    for (Bytes& d : to_server.arrive(now)) {
      auto r = server.receive_datagram(d, now);
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
    for (Bytes& d : to_client.arrive(now)) {
      auto r = client.receive_datagram(d, now);
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
    take(server, got_by_server, queued_by_client, now);
    take(client, got_by_client, queued_by_server, now);
    while (server.take_unreliable()) ++unreliable_got;
    while (client.take_unreliable()) ++unreliable_got;
    send(server, to_client, now);
    send(client, to_server, now);
    watch(server, now);
    watch(client, now);
    if (sent_by_client.size() == messages && sent_by_server.size() == messages && got_by_server.size() == messages &&
        got_by_client.size() == messages && server.pending.empty() && client.pending.empty())
      break;
  }
  figures.finished = now - t0;
  EXPECT_LT(now, end) << "delivery did not finish";
  // Every reliable message arrived once, complete and in order.
  EXPECT_EQ(got_by_server.size(), sent_by_client.size());
  EXPECT_EQ(got_by_client.size(), sent_by_server.size());
  for (std::size_t i = 0; i < std::min(got_by_server.size(), sent_by_client.size()); ++i)
    EXPECT_EQ(got_by_server[i], sent_by_client[i]) << i;
  for (std::size_t i = 0; i < std::min(got_by_client.size(), sent_by_server.size()); ++i)
    EXPECT_EQ(got_by_client[i], sent_by_server[i]) << i;
  EXPECT_TRUE(server.out_of_order.empty());
  EXPECT_TRUE(client.reassembly.empty());
  // Unreliable messages may be lost but are never invented.
  EXPECT_LE(unreliable_got, unreliable_sent);
  EXPECT_GT(unreliable_got, 0u);
  return figures;
}

Duration percentile(std::vector<Duration> v, double p) {
  if (v.empty()) return Duration::zero();
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

TEST(Transport, LossyLinkDeliversEveryReliableMessageOnceInOrder) {
  struct Case {
    std::uint32_t seed;
    double loss, duplicate;
  };
  const Case cases[] = {{1, 0.2, 0.25}, {2, 0.2, 0.25}, {3, 0.2, 0.25},
                        {4, 0.2, 0.25}, {99, 0.0, 0.0}, {100, 0.4, 0.5}};
  for (const Case& c : cases) {
    const LinkFigures f = simulate(c.seed, c.loss, c.duplicate);
    // No piece waits long enough to time its connection out.
    EXPECT_LT(f.oldest_wait, 10s) << "seed " << c.seed;
    if (std::getenv("TARVO2_LINK_FIGURES"))
      std::printf(
          "seed %u loss %.2f: finished %.2f s, oldest wait %.2f s, latency p50 %.0f ms p99 %.0f ms max %.0f ms, "
          "%llu datagrams, %llu bytes\n",
          c.seed, c.loss, std::chrono::duration<double>(f.finished).count(),
          std::chrono::duration<double>(f.oldest_wait).count(),
          std::chrono::duration<double, std::milli>(percentile(f.latencies, 0.5)).count(),
          std::chrono::duration<double, std::milli>(percentile(f.latencies, 0.99)).count(),
          std::chrono::duration<double, std::milli>(f.worst_latency).count(),
          static_cast<unsigned long long>(f.datagrams), static_cast<unsigned long long>(f.bytes));
  }
}

// Random bodies, sealed so that they open: each either succeeds or fails with
// one of the endpoint's and the codec's error texts; nothing reads past the
// body (run under ASan by scripts/test --sanitize).
TEST(Transport, RandomBodies) {
  std::mt19937 rng(4242);
  const std::vector<std::string> allowed = {"truncated",           "length out of range",   "length overflow",
                                            "varint too long",     errors::unknown_chunk,   errors::ack_unsent,
                                            errors::piece_too_far, errors::message_too_long};
  for (int i = 0; i < 20000; ++i) {
    Fixture f;
    Bytes plain = Body{}.plain();
    plain.resize(8);
    std::size_t n = rng() % 64;
    for (std::size_t k = 0; k < n; ++k) {
      // Bias towards small values so that chunk kinds and lengths often parse.
      std::uint8_t b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 4 : rng());
      plain.push_back(b);
    }
    auto r = f.ep.receive_datagram(*f.peer.seal(plain, 8), t0);
    if (!r) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), std::string(r.error().message)), allowed.end())
          << r.error().message;
    } else {
      EXPECT_TRUE(*r);
    }
  }
}
