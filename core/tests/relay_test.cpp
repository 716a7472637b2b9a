// Frame relay in the core: acknowledgement and in-world notice of the sender,
// re-coding for each other member against its own acknowledgements, the
// participant filter, repeats, undecodable runs, acknowledgement entries, and
// three players skating together over a lossy, reordering link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_access.hpp"
#include "core_harness.hpp"
#include "frame_history.hpp"
#include "heaviest_frames.hpp"
#include "literal_sender.hpp"
#include "messages.hpp"
#include "skater_frames.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using harness::address_v4;
using harness::CoreAccess;
using harness::CoreHarness;
using protocol::frames::QuantFrame;

// A skater with a small sample: three joints.
harness::Motion motion_of(std::uint32_t first_tick, std::int32_t seed) { return harness::Motion(first_tick, seed, 3); }

protocol::Baselines none() { return {}; }

std::vector<protocol::FrameAck> acks(protocol::FrameAck one) { return {one}; }

protocol::frames::RunView view(const protocol::FrameRun& run) {
  return protocol::frames::RunView(run.first_tick, run.count, run.baselines, run.payload);
}

// The sums the operators' metrics rely on: every run received is relayed or
// dropped by one cause, and every receiver of a relayed run gets its copy or
// is left out by one cause.
void expect_every_run_counted_once(const core::FrameRelayCounters& c) {
  EXPECT_EQ(c.received, c.relayed + c.frame_budget + c.work_budget + c.host_share + c.undecodable + c.ignored +
                            c.unplaced + c.reliable_flood);
  EXPECT_EQ(c.receivers, c.delivered + c.unfunded_receivers + c.uncodable_receivers + c.refused_receivers);
}

// A player with the client's side of the frame exchange: the frames it sent
// (for baselines and for checking what others decode), what the server has
// acknowledged of them, and one receiver per other player's slot.
struct Skater {
  CoreHarness::Peer* peer = nullptr;
  std::uint64_t user = 0;
  std::uint8_t slot = 0;
  harness::Motion motion = motion_of(0, 0);
  protocol::frames::FrameRing sent;
  std::map<std::uint32_t, QuantFrame> history;
  protocol::frames::AckState server_ack;
  std::map<std::uint8_t, protocol::frames::FrameReceiver> from;

  // The next `count` frames, coded against what the server acknowledged.
  protocol::FrameRun next_run(std::size_t count) {
    std::vector<QuantFrame> run_frames;
    for (std::size_t i = 0; i < count; ++i) run_frames.push_back(motion.next());
    const protocol::frames::Baselines b =
        protocol::frames::AckState::baselines(&server_ack, sent, run_frames.front().tick);
    std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(run_frames, b);
    EXPECT_TRUE(run);
    for (const QuantFrame& f : run_frames) {
      sent.insert(f);
      history[f.tick] = f;
    }
    return protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload};
  }

  // Takes every waiting FrameAck, folding it into `server_ack`.
  std::vector<protocol::FrameAck> take_acks() {
    auto acks = peer->client.take<protocol::FrameAck>();
    for (const protocol::FrameAck& a : acks) server_ack.merge(a.latest, a.mask);
    return acks;
  }

  // The acknowledgement of what this player holds of the player in `slot`.
  protocol::FrameAckEntry ack_of(std::uint8_t sender_slot) const {
    const std::optional<protocol::frames::Ack> a = from.at(sender_slot).ack();
    return protocol::FrameAckEntry{sender_slot, a->latest, a->mask};
  }
};

// Players in one game created by the first of them, each with a skater
// unless told otherwise.
class Table {
 public:
  // Each player from an address of its own, unless `host` names one; with
  // `alone`, in a game of its own.
  Skater& join(const std::string& name, bool with_skater = true, std::optional<std::uint8_t> host = std::nullopt,
               bool alone = false) {
    const auto own = static_cast<std::uint8_t>(skaters_.size() + 1);
    const auto port = static_cast<std::uint16_t>(5000 + skaters_.size());
    CoreHarness::Peer& p = h.player(name, address_v4(host.value_or(own), port));
    if (alone) {
      h.send(p, harness::freeskate_game(42, true));
      EXPECT_NE(*CoreAccess::game_of(h.core, p.client.id), game);
      Skater& s = skaters_.emplace_back();
      s.peer = &p;
      s.user = *p.client.user_id;
      if (with_skater) h.send(p, protocol::SetSkater{protocol::codec::Bytes{1, 2, 3}});
      return s;
    }
    if (game == 0) {
      const protocol::PlayNow create = harness::freeskate_game(42);
      h.send(p, create);
      game = *CoreAccess::game_of(h.core, p.client.id);
    } else {
      h.send(p, protocol::JoinLobby{game});
    }
    Skater& s = skaters_.emplace_back();
    s.peer = &p;
    s.user = *p.client.user_id;
    const core::Member* m = h.games().find(game)->member(s.user);
    EXPECT_NE(m, nullptr);
    s.slot = m ? m->slot : 0;
    s.motion = motion_of(10, static_cast<std::int32_t>(skaters_.size()));
    if (with_skater) h.send(p, protocol::SetSkater{protocol::codec::Bytes{1, 2, 3}});
    return s;
  }

  core::Member& member(const Skater& s) { return *h.games().find(game)->member(s.user); }

  // Sends unreliably, then lets the deferred acknowledgement leave.
  void send(Skater& s, const protocol::ClientMessage& message) {
    h.send(*s.peer, message, false);
    h.advance(100ms);
  }

  std::vector<protocol::FrameRunRelay> relays(Skater& s) { return s.peer->client.take<protocol::FrameRunRelay>(); }

  CoreHarness h;
  std::uint32_t game = 0;

 private:
  std::deque<Skater> skaters_;
};

// The frames a receiver decodes from one relay, which must be exactly the
// frames its sender sent.
void expect_decodes_to_sent(Skater& receiver, const Skater& sender, const protocol::FrameRunRelay& relay) {
  ASSERT_EQ(relay.slot, sender.slot);
  const protocol::frames::Received r = receiver.from[relay.slot].decode(view(relay.run));
  ASSERT_EQ(r.kind, protocol::frames::Received::Kind::Decoded) << (r.error ? r.error : "ignored");
  ASSERT_EQ(r.frames.size(), relay.run.count);
  for (const QuantFrame& f : r.frames) EXPECT_EQ(f, sender.history.at(f.tick)) << "tick " << f.tick;
}

TEST(Relay, ALonePlayerIsAcknowledgedAndInWorldOnceAndNothingIsRelayed) {
  Table t;
  Skater& ann = t.join("Ann", false);

  // Without a skater the run is not even decoded.
  t.send(ann, ann.next_run(4));
  EXPECT_EQ(ann.take_acks().size(), 0u);
  EXPECT_FALSE(t.member(ann).ack);
  EXPECT_TRUE(t.member(ann).frames.ring().empty());

  t.h.send(*ann.peer, protocol::SetSkater{protocol::codec::Bytes{7}});
  EXPECT_FALSE(ann.peer->client.has<protocol::InWorld>());

  t.send(ann, ann.next_run(4));  // ticks 14..17
  EXPECT_EQ(ann.take_acks(), acks({17, 0x7}));
  EXPECT_EQ(ann.peer->client.take<protocol::InWorld>().size(), 1u);
  EXPECT_TRUE(t.member(ann).in_world);

  // The second run is coded against the acknowledged frames.
  const protocol::FrameRun second = ann.next_run(3);  // ticks 18..20
  EXPECT_EQ(second.baselines[0], 17u);
  t.send(ann, second);
  EXPECT_EQ(ann.take_acks(), acks({20, 0x3F}));
  EXPECT_FALSE(ann.peer->client.has<protocol::InWorld>());
  EXPECT_TRUE(t.relays(ann).empty());
}

TEST(Relay, EachReceiverGetsTheRunCodedAgainstWhatItAcknowledged) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");

  // Nothing acknowledged yet: a run with no baselines, decodable on its own.
  t.send(ann, ann.next_run(4));  // 10..13
  ASSERT_EQ(ann.take_acks().size(), 1u);
  auto got = t.relays(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].run.baselines, none());
  expect_decodes_to_sent(bob, ann, got[0]);

  // Ann's next run names baselines the server holds; Bob, who acknowledged
  // nothing, still gets a run without baselines.
  const protocol::FrameRun second = ann.next_run(4);  // 14..17
  EXPECT_EQ(second.baselines, (protocol::Baselines{13u, 11u, 13u, std::nullopt}));
  t.send(ann, second);
  ASSERT_EQ(ann.take_acks().size(), 1u);
  got = t.relays(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].run.baselines, none());
  expect_decodes_to_sent(bob, ann, got[0]);

  // The same run again is ignored entirely: no relay, no acknowledgement.
  t.send(ann, second);
  EXPECT_EQ(ann.take_acks().size(), 0u);
  EXPECT_TRUE(t.relays(bob).empty());

  // Once Bob acknowledges, his runs are coded against what he holds.
  t.send(bob, protocol::FrameAcks{{bob.ack_of(ann.slot)}});
  t.send(ann, ann.next_run(4));  // 18..21
  got = t.relays(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].run.baselines, (protocol::Baselines{17u, 15u, 17u, std::nullopt}));
  expect_decodes_to_sent(bob, ann, got[0]);
  EXPECT_TRUE(t.relays(ann).empty());
}

TEST(Relay, ARunTooLargeForAnUnreliableChunkGoesReliably) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  QuantFrame big = ann.motion.next();
  std::mt19937 rng(3);
  big.words.resize(protocol::frames::limits::words);
  for (std::uint32_t& w : big.words) w = static_cast<std::uint32_t>(rng());
  ann.history[big.tick] = big;
  const std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(std::span(&big, 1), {});
  ASSERT_TRUE(run);
  ASSERT_GT(run->payload.size(), protocol::transport::max_unreliable);
  t.h.send(*ann.peer, protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload}, true);
  t.h.advance(100ms);

  const auto& inbox = bob.peer->client.inbox;
  const auto in = std::find_if(inbox.begin(), inbox.end(), [](const client::Incoming& i) {
    return i.message.get<protocol::FrameRunRelay>() != nullptr;
  });
  ASSERT_NE(in, inbox.end());
  EXPECT_TRUE(in->reliable);
  expect_decodes_to_sent(bob, ann, *in->message.get<protocol::FrameRunRelay>());
}

TEST(Relay, ReceiversWithTheSameAcknowledgementsShareARunAndOthersGetTheirOwn) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  Skater& cid = t.join("Cid");
  Skater& dan = t.join("Dan");
  Skater& eve = t.join("Eve");

  t.send(ann, ann.next_run(4));  // 10..13
  ann.take_acks();
  for (Skater* r : {&bob, &cid, &dan, &eve}) {
    auto got = t.relays(*r);
    ASSERT_EQ(got.size(), 1u);
    expect_decodes_to_sent(*r, ann, got[0]);
  }
  // Bob and Cid hold everything; Eve reports only ticks 10 and 11; Dan says
  // nothing.
  t.send(bob, protocol::FrameAcks{{bob.ack_of(ann.slot)}});
  t.send(cid, protocol::FrameAcks{{cid.ack_of(ann.slot)}});
  t.send(eve, protocol::FrameAcks{{protocol::FrameAckEntry{ann.slot, 11, 0x1}}});

  t.send(ann, ann.next_run(4));  // 14..17
  const auto to_bob = t.relays(bob), to_cid = t.relays(cid), to_dan = t.relays(dan), to_eve = t.relays(eve);
  ASSERT_EQ(to_bob.size(), 1u);
  ASSERT_EQ(to_cid.size(), 1u);
  ASSERT_EQ(to_dan.size(), 1u);
  ASSERT_EQ(to_eve.size(), 1u);
  EXPECT_EQ(to_bob[0].run.baselines, (protocol::Baselines{13u, 11u, 13u, std::nullopt}));
  EXPECT_EQ(to_cid[0], to_bob[0]);
  EXPECT_EQ(to_dan[0].run.baselines, none());
  EXPECT_EQ(to_eve[0].run.baselines, (protocol::Baselines{11u, std::nullopt, std::nullopt, std::nullopt}));
  expect_decodes_to_sent(bob, ann, to_bob[0]);
  expect_decodes_to_sent(cid, ann, to_cid[0]);
  expect_decodes_to_sent(dan, ann, to_dan[0]);
  expect_decodes_to_sent(eve, ann, to_eve[0]);
}

// A receiver as far along as the server shares the sender's baselines, but
// still gets the server's own coding, never the sender's bytes: here the
// sender pads its run with zero bytes, which decode the same.
TEST(Relay, AReceiverWithTheSendersBaselinesGetsTheServersCoding) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  t.send(ann, ann.next_run(4));  // 10..13
  ann.take_acks();
  expect_decodes_to_sent(bob, ann, t.relays(bob).at(0));
  t.send(bob, protocol::FrameAcks{{bob.ack_of(ann.slot)}});

  protocol::FrameRun padded = ann.next_run(4);  // 14..17
  const protocol::codec::Bytes canonical = padded.payload;
  padded.payload.insert(padded.payload.end(), 5, 0x00);
  t.send(ann, padded);
  const auto got = t.relays(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].run.baselines, padded.baselines);
  EXPECT_EQ(got[0].run.payload, canonical);
  expect_decodes_to_sent(bob, ann, got[0]);
}

TEST(Relay, AChallengeParticipantSeesOnlyParticipantsWhileOthersSeeEverybody) {
  using core::GamePhase;
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  Skater& cid = t.join("Cid");
  const GamePhase::UserIds participants{ann.user, bob.user};
  const core::Instant later = t.h.now + 1h;
  const std::vector<std::pair<const char*, GamePhase>> phases{
      {"loading", GamePhase{GamePhase::Loading{participants, {}, later}}},
      {"playing", GamePhase{GamePhase::Playing{participants, {}, {}, std::nullopt, false, {}, {}}}},
      {"results", GamePhase{GamePhase::Results{participants, later}}},
      {"intermission", GamePhase{GamePhase::Intermission{participants, later}}},
  };
  for (const auto& [name, phase] : phases) {
    SCOPED_TRACE(name);
    // The relay decides by the phase at the moment the run arrives; the game
    // goes back to its lobby before time moves on.
    core::Game& g = *t.h.games().find(t.game);
    g.phase = phase;
    CoreAccess::relay_frames(t.h.core, cid.peer->client.id, cid.user, cid.next_run(2), t.h.now);
    CoreAccess::relay_frames(t.h.core, ann.peer->client.id, ann.user, ann.next_run(2), t.h.now);
    g.phase = GamePhase{};
    t.h.advance(100ms);

    const auto to_ann = t.relays(ann), to_bob = t.relays(bob), to_cid = t.relays(cid);
    EXPECT_TRUE(to_ann.empty());
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_EQ(to_bob[0].slot, ann.slot);
    ASSERT_EQ(to_cid.size(), 1u);
    EXPECT_EQ(to_cid[0].slot, ann.slot);
    // Both senders' runs were still decoded and acknowledged.
    EXPECT_EQ(ann.take_acks().size(), 1u);
    EXPECT_EQ(cid.take_acks().size(), 1u);
  }
}

// A payload that does not decode as a run of eight frames without
// baselines, and the decoder's text for it.
std::pair<protocol::codec::Bytes, std::string> undecodable_payload() {
  std::mt19937 rng(7);
  for (;;) {
    protocol::codec::Bytes payload(48);
    for (std::uint8_t& b : payload) b = static_cast<std::uint8_t>(rng());
    const auto r = protocol::frames::decode(protocol::frames::RunView(1000, 8, {}, payload), {});
    if (!r) return {payload, r.error().message};
  }
}

TEST(Relay, AnUndecodableRunIsLoggedOncePerMembershipAndTheSenderStays) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  const auto [payload, error] = undecodable_payload();
  const std::string line = "Ann: bad frames: " + error;
  const protocol::FrameRun bad{1000, 8, {}, payload};

  t.send(ann, bad);
  t.send(ann, protocol::FrameRun{2000, 8, {}, payload});
  EXPECT_EQ(t.h.count_logged(line), 1u);
  EXPECT_TRUE(t.relays(bob).empty());
  EXPECT_EQ(ann.take_acks().size(), 0u);
  EXPECT_TRUE(t.member(ann).frames.ring().empty());

  // Still connected and in the game: good runs go on.
  t.send(ann, ann.next_run(2));
  EXPECT_EQ(t.relays(bob).size(), 1u);
  EXPECT_EQ(t.h.count_logged(line), 1u);

  // A new membership logs again.
  t.h.send(*ann.peer, protocol::LeaveGame{});
  t.h.send(*ann.peer, protocol::JoinLobby{t.game});
  t.h.send(*ann.peer, protocol::SetSkater{protocol::codec::Bytes{9}});
  t.send(ann, bad);
  EXPECT_EQ(t.h.count_logged(line), 2u);
}

TEST(Relay, AcknowledgementsCountOnlyForHeldTicksOfOccupiedSlots) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  t.send(ann, ann.next_run(4));  // the server holds 10..13
  const std::uint8_t empty_slot = 5;
  ASSERT_TRUE(ann.slot != empty_slot && bob.slot != empty_slot);

  struct Case {
    const char* what;
    std::vector<protocol::FrameAckEntry> entries;
    std::optional<protocol::frames::Ack> after;
  };
  const std::vector<Case> cases{
      {"an empty slot", {{empty_slot, 13, 0}}, std::nullopt},
      {"a tick not held", {{ann.slot, 99, 0}}, std::nullopt},
      {"a held tick", {{ann.slot, 12, 0x1}}, protocol::frames::Ack{12, 0x1}},
      {"a newer held tick", {{ann.slot, 13, 0}}, protocol::frames::Ack{13, 0x3}},
      {"only the held entry of several",
       {{empty_slot, 10, 0}, {ann.slot, 10, 0}, {ann.slot, 9, 0}},
       protocol::frames::Ack{13, 0x7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.send(bob, protocol::FrameAcks{c.entries});
    const core::Member& m = t.member(bob);
    EXPECT_LE(m.acks.size(), 1u);
    const auto it = m.acks.find(ann.user);
    const std::optional<protocol::frames::Ack> now = it == m.acks.end() ? std::nullopt : it->second.value();
    EXPECT_EQ(now, c.after);
  }
}

// Datagrams between the clients and the core, each lost with a given
// chance or held back for a random time up to a limit (which reorders
// them); seeded, so a failing run repeats exactly.
class LossyLink {
 public:
  LossyLink(CoreHarness& h, std::uint32_t seed, unsigned loss_percent, std::chrono::milliseconds max_delay)
      : h_(h), rng_(seed), loss_percent_(loss_percent), max_delay_(max_delay) {}

  // Moves time on by `dt`: delivers what is due, then sends what the
  // clients and the core have due.
  void step(std::chrono::milliseconds dt) {
    h_.now += dt;
    std::stable_sort(flights_.begin(), flights_.end(), [](const Flight& a, const Flight& b) { return a.due < b.due; });
    std::vector<Flight> later;
    for (Flight& f : flights_) {
      if (f.due > h_.now) {
        later.push_back(std::move(f));
      } else if (f.to_core) {
        h_.core.receive(h_.peers[f.peer].address, f.bytes, h_.now);
      } else {
        h_.peers[f.peer].client.receive(f.bytes, h_.now);
      }
    }
    flights_ = std::move(later);
    for (std::size_t i = 0; i < h_.peers.size(); ++i)
      for (protocol::codec::Bytes& d : h_.peers[i].client.poll(h_.now)) put(i, true, std::move(d));
    h_.core.update(h_.now);
    for (auto& [to, d] : h_.core.take_outbox()) {
      for (std::size_t i = 0; i < h_.peers.size(); ++i)
        if (h_.peers[i].address == to) put(i, false, std::move(d));
    }
  }

 private:
  struct Flight {
    core::Instant due;
    std::size_t peer;
    bool to_core;
    protocol::codec::Bytes bytes;
  };

  void put(std::size_t peer, bool to_core, protocol::codec::Bytes bytes) {
    if (rng_() % 100 < loss_percent_) return;
    const auto delay = std::chrono::milliseconds(rng_() % (max_delay_.count() + 1));
    flights_.push_back(Flight{h_.now + delay, peer, to_core, std::move(bytes)});
  }

  CoreHarness& h_;
  std::mt19937 rng_;
  unsigned loss_percent_;
  std::chrono::milliseconds max_delay_;
  std::vector<Flight> flights_;
};

TEST(Relay, ThreePlayersSkateTogetherOverALossyReorderingLink) {
  Table t;
  std::vector<Skater*> skaters{&t.join("Ann"), &t.join("Bob"), &t.join("Cid")};
  LossyLink link(t.h, 20260917, 20, 60ms);

  struct Tally {
    std::size_t runs_sent = 0;
    std::map<std::uint8_t, std::size_t> decoded;  // by sender slot
    std::map<std::uint8_t, std::uint32_t> newest_first_tick;
    std::size_t with_baseline = 0, with_older_sample = 0, reordered = 0, in_world = 0;
  };
  std::map<const Skater*, Tally> tally;
  auto sender_of = [&](std::uint8_t slot) -> const Skater& {
    return **std::find_if(skaters.begin(), skaters.end(), [&](const Skater* s) { return s->slot == slot; });
  };

  for (int step = 0; step < 400; ++step) {
    link.step(10ms);
    for (Skater* s : skaters) {
      Tally& mine = tally[s];
      s->take_acks();
      mine.in_world += s->peer->client.take<protocol::InWorld>().size();
      const auto got = t.relays(*s);
      for (const protocol::FrameRunRelay& relay : got) {
        ASSERT_NE(relay.slot, s->slot);
        SCOPED_TRACE(::testing::Message() << "slot " << int(relay.slot) << " to slot " << int(s->slot)
                                          << ", first tick " << relay.run.first_tick);
        expect_decodes_to_sent(*s, sender_of(relay.slot), relay);
        if (::testing::Test::HasFatalFailure()) return;
        ++mine.decoded[relay.slot];
        if (relay.run.baselines[0]) ++mine.with_baseline;
        if (relay.run.baselines[3]) ++mine.with_older_sample;
        auto [newest, fresh] = mine.newest_first_tick.try_emplace(relay.slot, relay.run.first_tick);
        if (!fresh && protocol::frames::tick_before(relay.run.first_tick, newest->second)) ++mine.reordered;
        if (!fresh && protocol::frames::tick_before(newest->second, relay.run.first_tick))
          newest->second = relay.run.first_tick;
      }
      if (!got.empty()) {
        protocol::FrameAcks acks;
        for (const auto& [slot, receiver] : s->from) acks.entries.push_back(s->ack_of(slot));
        s->peer->client.send(acks, false);
      }
      if (step % 3 == 0) {
        s->peer->client.send(s->next_run(3), false);
        ++mine.runs_sent;
      }
    }
  }

  for (const Skater* s : skaters) {
    SCOPED_TRACE(::testing::Message() << "slot " << int(s->slot));
    const Tally& mine = tally[s];
    std::size_t decoded = 0;
    for (const Skater* other : skaters) {
      if (other == s) continue;
      // About two thirds of the runs get through both legs at 20 % loss.
      const std::size_t n = mine.decoded.count(other->slot) ? mine.decoded.at(other->slot) : 0;
      EXPECT_GT(n, tally[other].runs_sent * 2 / 5) << "from slot " << int(other->slot);
      decoded += n;
    }
    EXPECT_GT(mine.with_baseline, decoded * 3 / 4);
    EXPECT_GT(mine.with_older_sample, 0u);
    EXPECT_GT(mine.reordered, 0u);
    EXPECT_EQ(mine.in_world, 1u);
    EXPECT_TRUE(s->peer->client.connected());
  }
}

// Receivers past three distinct baseline sets share the coding that names no
// baselines, which decodes without any history.
TEST(Relay, ReceiversPastThreeDistinctBaselineSetsGetTheCodingWithoutBaselines) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  Skater& cid = t.join("Cid");
  Skater& dan = t.join("Dan");
  Skater& eve = t.join("Eve");
  Skater& fay = t.join("Fay");
  t.send(ann, ann.next_run(4));  // 10..13, the sample at 13
  ann.take_acks();
  for (Skater* r : {&bob, &cid, &dan, &eve, &fay}) expect_decodes_to_sent(*r, ann, t.relays(*r).at(0));
  // Four distinct acknowledgements, and Fay none.
  std::uint32_t latest = 13;
  for (Skater* r : {&bob, &cid, &dan, &eve}) t.send(*r, protocol::FrameAcks{{{ann.slot, latest--, 0}}});

  t.send(ann, ann.next_run(4));  // 14..17
  EXPECT_EQ(t.relays(bob).at(0).run.baselines, (protocol::Baselines{13u, std::nullopt, 13u, std::nullopt}));
  EXPECT_EQ(t.relays(cid).at(0).run.baselines, (protocol::Baselines{12u, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(t.relays(dan).at(0).run.baselines, (protocol::Baselines{11u, std::nullopt, std::nullopt, std::nullopt}));
  const auto to_eve = t.relays(eve), to_fay = t.relays(fay);
  ASSERT_EQ(to_eve.size(), 1u);
  ASSERT_EQ(to_fay.size(), 1u);
  EXPECT_EQ(to_eve[0].run.baselines, none());
  EXPECT_EQ(to_fay[0], to_eve[0]);
  // Decoded by a receiver that holds nothing of Ann's.
  protocol::frames::FrameReceiver fresh;
  const protocol::frames::Received r = fresh.decode(view(to_eve[0].run));
  ASSERT_EQ(r.kind, protocol::frames::Received::Kind::Decoded);
  for (const QuantFrame& f : r.frames) EXPECT_EQ(f, ann.history.at(f.tick));
  EXPECT_EQ(t.h.core.frame_relay_counters().capped_receivers, 1u);
}

// Which receivers keep their baselines, by the pattern of baseline sets the
// receivers select in member order: each letter a set of its own ('-': the
// receiver never acknowledged, so no baselines), 'c' under a receiver that
// the cap moves to the coding without baselines. Only sets that name
// baselines count toward the three.
TEST(Relay, TheCodingCapCountsOnlyBaselineSetsThatNameBaselines) {
  struct Case {
    std::string sets;
    std::string capped;
  };
  const std::vector<Case> cases{
      {"-X--YZX", "......."}, {"-------", "......."}, {"XXXXXXX", "......."}, {"XYZW-X-", "...c..."},
      {"WZYXXW-", "...cc.."}, {"--XYZWW", ".....cc"}, {"XXXYYZW", "......c"},
  };
  // The tick each letter's receiver reports as its latest (mask 0): four
  // different acknowledgements, four different baseline sets.
  const std::map<char, std::uint32_t> latest{{'X', 13}, {'Y', 12}, {'Z', 11}, {'W', 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets);
    Table t;
    Skater& ann = t.join("Ann");
    std::vector<Skater*> receivers;
    for (std::size_t i = 0; i < c.sets.size(); ++i) receivers.push_back(&t.join("R" + std::to_string(i)));
    t.send(ann, ann.next_run(4));  // 10..13
    ann.take_acks();
    for (Skater* r : receivers) expect_decodes_to_sent(*r, ann, t.relays(*r).at(0));
    for (std::size_t i = 0; i < receivers.size(); ++i)
      if (c.sets[i] != '-') t.send(*receivers[i], protocol::FrameAcks{{{ann.slot, latest.at(c.sets[i]), 0}}});

    t.send(ann, ann.next_run(4));  // 14..17
    std::set<protocol::Baselines> kept;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      SCOPED_TRACE(i);
      const auto got = t.relays(*receivers[i]);
      ASSERT_EQ(got.size(), 1u);
      protocol::frames::BaselineTicks own{};
      if (c.sets[i] != '-') {
        const protocol::frames::AckState state(protocol::frames::Ack{latest.at(c.sets[i]), 0});
        protocol::frames::AckState::baselines(&state, ann.sent, 14, &own);
        ASSERT_NE(own, none());
      }
      EXPECT_EQ(got[0].run.baselines, c.capped[i] == 'c' ? none() : own);
      if (got[0].run.baselines != none()) kept.insert(got[0].run.baselines);
      expect_decodes_to_sent(*receivers[i], ann, got[0]);
    }
    EXPECT_LE(kept.size(), core::work::max_codings);
    EXPECT_EQ(t.h.core.frame_relay_counters().capped_receivers,
              static_cast<std::uint64_t>(std::count(c.capped.begin(), c.capped.end(), 'c')));
  }
}

// The realistic skater in runs of 8 frames, the longest, at the frame
// budget's full 90 runs a second, to seven receivers whose acknowledgements
// all differ (the most codings a run can need): for 3 seconds nothing is
// dropped.
TEST(Relay, AnHonestSkaterAtTheFullFrameRateNeverMeetsTheWorkBudget) {
  Table t;
  Skater& ann = t.join("Ann");
  std::vector<Skater*> receivers;
  for (const char* name : {"Bob", "Cid", "Dan", "Eve", "Fay", "Gus", "Hal"}) receivers.push_back(&t.join(name));
  harness::Skater skater(7);
  constexpr int runs = 270;
  std::size_t relayed = 0;
  const core::WorkBudget& budget = t.h.connections().all().at(ann.peer->client.id).work_budget;
  double after_one_second = 0;
  for (int k = 0; k < runs; ++k) {
    if (k == 90) after_one_second = budget.tokens;
    std::vector<QuantFrame> run_frames;
    for (int i = 0; i < 8; ++i) run_frames.push_back(skater.next());
    const protocol::frames::Baselines b =
        protocol::frames::AckState::baselines(&ann.server_ack, ann.sent, run_frames.front().tick);
    const std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(run_frames, b);
    ASSERT_TRUE(run);
    for (const QuantFrame& f : run_frames) ann.sent.insert(f);
    t.h.now += std::chrono::microseconds(11'111);
    t.h.send(*ann.peer, protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload}, false);
    ann.take_acks();
    // Each receiver trails the run by another number of frames (the
    // skater's ticks go in steps of 2).
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      relayed += t.relays(*receivers[i]).size();
      const std::uint32_t trail = 2 * static_cast<std::uint32_t>(i);
      t.h.send(*receivers[i]->peer, protocol::FrameAcks{{{ann.slot, run_frames.back().tick - trail, 0xFFFFFFFFu}}},
               false);
    }
  }
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();
  EXPECT_EQ(c.work_budget, 0u);
  EXPECT_EQ(c.frame_budget, 0u);
  EXPECT_EQ(c.unfunded_receivers, 0u);
  EXPECT_EQ(c.relayed, static_cast<std::uint64_t>(runs));
  EXPECT_EQ(relayed, receivers.size() * runs);
  EXPECT_EQ(c.delivered, relayed);
  EXPECT_GT(c.capped_receivers, 0u);  // the runs did take the most codings
  expect_every_run_counted_once(c);
  // Nor would it later: the budget refills faster than the stream spends it
  // (a margin of one run's charge).
  EXPECT_GT(budget.tokens + 20'000, after_one_second);
}

// 8 frames with every list at its limit from `tick` on, coded without
// baselines: a few bytes that decode to 74 k values.
protocol::FrameRun worst_run_coded(std::uint32_t& tick) {
  std::vector<QuantFrame> run_frames;
  for (int i = 0; i < 8; ++i) run_frames.push_back(harness::heaviest_frame(tick++));
  const std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(run_frames, {});
  EXPECT_TRUE(run && run->payload.size() < 64);
  return protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload};
}

// The same. Such runs differ only in their first tick, so the payload is
// coded once.
protocol::FrameRun worst_run(std::uint32_t& tick) {
  static const protocol::codec::Bytes payload = [] {
    std::uint32_t first = 0;
    return worst_run_coded(first).payload;
  }();
  const std::uint32_t first = tick;
  tick += 8;
  return protocol::FrameRun{first, 8, {}, payload};
}

// Frames with every list at its limit code to a few bytes but decode to
// 74 k values: such runs are dropped once the sender's work budget is
// spent, silently (no relay, no acknowledgement, no log line), the sender
// stays, and once the budget has refilled its runs pass again.
TEST(Relay, WorstCaseRunsAreDroppedByTheWorkBudget) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  std::uint32_t tick = 100;
  const std::size_t lines = t.h.log().size();
  constexpr int runs = 90;  // one second at the frame budget's rate
  std::size_t acked = 0, relayed = 0;
  for (int k = 0; k < runs; ++k) {
    t.h.now += std::chrono::microseconds(11'111);
    t.h.send(*ann.peer, worst_run(tick), false);
    acked += ann.take_acks().size();
    relayed += t.relays(bob).size();
  }
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();
  // Each run relayed cost at least its decode (Bob, who never
  // acknowledged, shares the decoder's coding).
  const double per_run = 8.0 * protocol::frames::max_frame_values;
  const auto most = static_cast<std::uint64_t>((core::work::cap + core::work::rate * 1.0) / per_run) + 1;
  EXPECT_GE(c.relayed, 1u);
  EXPECT_LE(c.relayed, most);
  EXPECT_EQ(c.relayed + c.work_budget + c.host_share, static_cast<std::uint64_t>(runs));
  EXPECT_EQ(c.frame_budget, 0u);
  EXPECT_EQ(relayed, c.relayed);
  EXPECT_LE(acked, c.relayed);
  EXPECT_EQ(t.h.log().size(), lines);
  ASSERT_TRUE(t.h.connections().find(ann.peer->client.id));

  t.h.advance(std::chrono::milliseconds(2000));
  ann.take_acks();
  const std::uint64_t before = c.relayed;
  t.send(ann, worst_run(tick));
  EXPECT_EQ(c.relayed, before + 1);
  EXPECT_EQ(t.relays(bob).size(), 1u);
}

// Frames with every list at their limit (37 KiB each once decoded) streamed
// at consecutive ticks by a sender that picks its baselines as the rules
// say, some of its acknowledgements lost on the way: every run is taken
// (decoded, relayed and acknowledged) or refused before it is acknowledged,
// none is ever ignored for naming a frame the server no longer holds, the
// acknowledgements keep moving with the stream, and the history stays
// within its bound. A receiver acknowledges what it gets and decodes every
// relay to the frames sent.
TEST(Relay, ASenderStreamingTheHeaviestFramesNeverStalls) {
  struct Case {
    const char* what;
    std::size_t per_run;
    std::uint32_t step;
    int runs;
    int keep_ack_of;  // 1: every acknowledgement arrives; n: one in n
  };
  const std::vector<Case> cases{
      {"one frame a run", 1, 1, 100, 1},   {"one frame a run, two acknowledgements in three lost", 1, 1, 100, 3},
      {"eight frames a run", 8, 1, 24, 1}, {"eight frames a run, every other tick, acknowledgements lost", 8, 2, 24, 2},
      {"three frames a run", 3, 1, 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    Skater& ann = t.join("Ann");
    Skater& bob = t.join("Bob");
    harness::LiteralSender sender;
    std::map<std::uint32_t, QuantFrame> history;
    std::uint32_t tick = 1000;
    std::uint32_t first_latest = 0;
    int acks_seen = 0;
    const core::FrameRelayCounters& counters = t.h.core.frame_relay_counters();
    for (int k = 0; k < c.runs; ++k) {
      std::vector<QuantFrame> run_frames;
      for (std::size_t i = 0; i < c.per_run; ++i, tick += c.step) {
        run_frames.push_back(harness::heaviest_frame(tick));
        history[tick] = run_frames.back();
      }
      const std::optional<protocol::frames::FrameRun> run = sender.code(run_frames);
      ASSERT_TRUE(run);
      t.send(ann, protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload});
      for (const protocol::FrameAck& a : ann.peer->client.take<protocol::FrameAck>()) {
        if (acks_seen++ % c.keep_ack_of == 0) sender.acked.merge(a.latest, a.mask);
        if (first_latest == 0) first_latest = a.latest;
      }
      ASSERT_EQ(counters.ignored, 0u) << "run " << k;
      ASSERT_EQ(counters.relayed + counters.work_budget + counters.host_share, static_cast<std::uint64_t>(k + 1));
      ASSERT_LE(t.member(ann).frames.ring().bytes(), protocol::frames::limits::ring_bytes);
      for (const protocol::FrameRunRelay& relay : t.relays(bob)) {
        const protocol::frames::Received r = bob.from[relay.slot].decode(view(relay.run));
        ASSERT_EQ(r.kind, protocol::frames::Received::Kind::Decoded);
        for (const QuantFrame& f : r.frames) ASSERT_EQ(f, history.at(f.tick));
        t.send(bob, protocol::FrameAcks{{bob.ack_of(ann.slot)}});
      }
    }
    // Paced as here, nothing was refused, and the server's acknowledgement
    // stayed within two acknowledgement windows of the stream.
    EXPECT_EQ(counters.relayed, static_cast<std::uint64_t>(c.runs));
    const std::optional<protocol::frames::Ack> held = t.member(ann).frames.ack();
    ASSERT_TRUE(held);
    EXPECT_GT(held->latest, first_latest);
    EXPECT_LE(tick - 1 - held->latest, 2 * protocol::frames::limits::ack_window);
  }
}

// The realistic skater's next 8 frames, coded as its client would: against
// what the server acknowledged.
protocol::FrameRun realistic_run(Skater& s, harness::Skater& source) {
  std::vector<QuantFrame> run_frames;
  for (int i = 0; i < 8; ++i) run_frames.push_back(source.next());
  const protocol::frames::Baselines b =
      protocol::frames::AckState::baselines(&s.server_ack, s.sent, run_frames.front().tick);
  const std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(run_frames, b);
  EXPECT_TRUE(run);
  for (const QuantFrame& f : run_frames) s.sent.insert(f);
  return protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload};
}

// A household: eight players behind one address, all in one game, each
// sending the realistic skater in 8-frame runs at the frame budget's full
// 90 runs a second for 3 seconds. Receivers acknowledge what they got, half
// of them a run behind, so that runs take two codings besides the
// decoder's. Nothing is dropped, and the host's share is never drawn below
// what one more second of it would need.
TEST(Relay, EightRealisticSkatersOfOneAddressAtTheFullFrameRateAreNeverDropped) {
  Table t;
  std::vector<Skater*> players;
  std::vector<harness::Skater> sources;
  for (std::uint8_t i = 0; i < 8; ++i) {
    players.push_back(&t.join("P" + std::to_string(i), true, std::uint8_t{77}));
    sources.emplace_back(100 + i);
  }
  // The tick each receiver last acknowledged of each sender, a run behind.
  std::map<std::pair<Skater*, Skater*>, std::uint32_t> previous;
  constexpr int rounds = 270;
  std::size_t relayed = 0;
  for (int k = 0; k < rounds; ++k) {
    t.h.now += std::chrono::microseconds(11'111);
    for (std::size_t i = 0; i < players.size(); ++i) {
      Skater& sender = *players[i];
      const protocol::FrameRun run = realistic_run(sender, sources[i]);
      const std::uint32_t last = run.first_tick + 2 * (run.count - 1u);
      t.h.send(*sender.peer, run, false);
      sender.take_acks();
      for (std::size_t j = 0; j < players.size(); ++j) {
        if (j == i) continue;
        Skater& receiver = *players[j];
        relayed += t.relays(receiver).size();
        std::uint32_t& behind = previous[{&receiver, &sender}];
        const std::uint32_t acked = j % 2 == 0 || behind == 0 ? last : behind;
        behind = last;
        t.h.send(*receiver.peer, protocol::FrameAcks{{{sender.slot, acked, 0xFFFFFFFFu}}}, false);
      }
    }
  }
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();
  EXPECT_EQ(c.host_share, 0u);
  EXPECT_EQ(c.work_budget, 0u);
  EXPECT_EQ(c.frame_budget, 0u);
  EXPECT_EQ(c.unfunded_receivers, 0u);
  EXPECT_EQ(c.relayed, players.size() * rounds);
  EXPECT_EQ(relayed, players.size() * (players.size() - 1) * rounds);
  EXPECT_EQ(c.delivered, relayed);
  expect_every_run_counted_once(c);
}

// The most runs of at least `per_run` that `hosts` hosts can have taken in
// `seconds`, their shares refilling at `rate`.
std::uint64_t most_runs(double seconds, double per_run, double hosts, double rate) {
  const double work = hosts * (core::work::host_cap + rate * seconds);
  return static_cast<std::uint64_t>(work / per_run) + 1;
}

// Eight connections of one address, each within its own work budget, send
// worst-case runs at the frame budget's rate: together they are held to
// their host's share and the spare work, the rest is dropped silently, and
// every connection stays.
TEST(Relay, WorstCaseRunsOfOneAddressAreHeldToItsShare) {
  Table t;
  std::vector<Skater*> players;
  for (std::uint8_t i = 0; i < 8; ++i) players.push_back(&t.join("P" + std::to_string(i), true, std::uint8_t{66}));
  const std::size_t lines = t.h.log().size();
  std::uint32_t tick = 100;
  constexpr int rounds = 180;  // 2 seconds
  for (int k = 0; k < rounds; ++k) {
    t.h.now += std::chrono::microseconds(11'111);
    for (Skater* p : players) {
      t.h.send(*p->peer, worst_run(tick), false);
      p->take_acks();
    }
  }
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();
  EXPECT_GE(c.relayed, 1u);
  EXPECT_LE(c.relayed, most_runs(2.0, 8.0 * protocol::frames::max_frame_values, 1, core::work::host_rate));
  // Each connection alone would have been allowed several times as many.
  const double per_connection = core::work::cap + 2.0 * core::work::rate;
  EXPECT_LT(c.relayed * 2,
            players.size() * static_cast<std::uint64_t>(per_connection / (8.0 * protocol::frames::max_frame_values)));
  EXPECT_GT(c.host_share, 0u);
  EXPECT_EQ(c.relayed + c.host_share + c.work_budget, players.size() * rounds);
  expect_every_run_counted_once(c);
  EXPECT_EQ(t.h.log().size(), lines);
  for (Skater* p : players) EXPECT_TRUE(t.h.connections().find(p->peer->client.id));
  EXPECT_EQ(t.h.relay().work_shares().hosts(), 1u);
  // A share full again is forgotten.
  t.h.advance(std::chrono::seconds(4));
  EXPECT_EQ(t.h.relay().work_shares().hosts(), 0u);
}

// Ten hosts of two connections each, every connection in a game of its
// own, send worst-case runs while a light sender from another address
// sends the realistic skater at the full frame rate to a receiver. The
// heavy hosts share what the light sender leaves of the server's frame
// work: each is held to its fair part, well below what one host alone may
// take, and the light sender keeps every run.
TEST(Relay, UnderAnAttackFromManyHostsALightSenderKeepsItsRuns) {
  Table t;
  Skater& light = t.join("Light");
  Skater& receiver = t.join("Receiver");
  harness::Skater source(5);
  std::vector<Skater*> heavy;
  constexpr int heavy_hosts = 10;
  for (int i = 0; i < 2 * heavy_hosts; ++i)
    heavy.push_back(&t.join("H" + std::to_string(i), true, static_cast<std::uint8_t>(200 + i % heavy_hosts), true));
  std::uint32_t tick = 100;
  constexpr int rounds = 180;  // 2 seconds
  std::size_t light_relayed = 0;
  for (int k = 0; k < rounds; ++k) {
    t.h.now += std::chrono::microseconds(11'111);
    for (Skater* p : heavy) {
      t.h.send(*p->peer, worst_run(tick), false);
      p->take_acks();
    }
    t.h.send(*light.peer, realistic_run(light, source), false);
    light.take_acks();
    light_relayed += t.relays(receiver).size();
  }
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();
  EXPECT_EQ(light_relayed, static_cast<std::size_t>(rounds));
  EXPECT_EQ(c.unfunded_receivers, 0u);
  expect_every_run_counted_once(c);
  EXPECT_GT(c.host_share, 0u);
  const std::uint64_t heavy_relayed = c.relayed - light_relayed;
  const double per_run = 8.0 * protocol::frames::max_frame_values;
  // The heavy hosts share what the light sender leaves of the total.
  const double fair = core::work::server_rate / heavy_hosts;
  EXPECT_GT(heavy_relayed, 0u);
  EXPECT_LE(heavy_relayed, most_runs(2.0, per_run, heavy_hosts, fair));
  EXPECT_LT(most_runs(2.0, per_run, heavy_hosts, fair) * 3 / 2,
            most_runs(2.0, per_run, heavy_hosts, core::work::host_rate));
}

// An attack of every kind at once for a second: a full game of eight
// players from four hosts sending worst-case runs at twice the frame
// budget's rate, their receivers acknowledging different frames so that
// each run needs several codings; ten heavy hosts of two connections in
// games of their own; runs naming frames never sent, undecodable runs, runs
// from a member without a skater and from connections not signed in; and a
// connection sending runs reliably until the reliable budget drops it.
// Every run and every receiver is counted once, and the relays the players
// got are the ones counted as delivered.
TEST(Relay, UnderAttackEveryRunAndEveryReceiverIsCountedOnce) {
  Table t;
  std::vector<Skater*> game;
  for (std::uint8_t i = 0; i < 7; ++i)
    game.push_back(&t.join("G" + std::to_string(i), true, static_cast<std::uint8_t>(90 + i / 2)));
  Skater& bare = t.join("Bare", false, std::uint8_t{93});
  std::vector<Skater*> heavy;
  for (int i = 0; i < 20; ++i)
    heavy.push_back(&t.join("H" + std::to_string(i), true, static_cast<std::uint8_t>(200 + i % 10), true));
  Skater& flooder = t.join("Flooder", true, std::uint8_t{120}, true);
  const protocol::codec::Bytes garbage = undecodable_payload().first;
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();

  std::uint64_t sent = 0;
  std::uint64_t relays_seen = 0;
  std::uint32_t tick = 100;
  const auto send = [&](Skater& s, const protocol::ClientMessage& m, bool reliable = false) {
    t.h.send(*s.peer, m, reliable);
    ++sent;
  };
  constexpr int rounds = 90;
  for (int k = 0; k < rounds; ++k) {
    t.h.now += std::chrono::microseconds(11'111);
    for (std::size_t i = 0; i < game.size(); ++i) {
      Skater& sender = *game[i];
      const protocol::FrameRun run = worst_run(tick);
      send(sender, run);
      send(sender, worst_run(tick));
      // Coded against a frame the server never had.
      if (static_cast<std::size_t>(k % 10) == i)
        send(sender, protocol::FrameRun{tick, 8, {{run.first_tick - 1}}, run.payload});
      if (static_cast<std::size_t>(k % 30) == i) send(sender, protocol::FrameRun{tick + 5000, 8, {}, garbage});
      sender.take_acks();
      // Receiver j acknowledges the j-th newest frame the server holds of
      // the sender: different baselines for each.
      const auto held = t.member(sender).frames.ring().held_ticks();
      for (std::size_t j = 0; j < game.size(); ++j) {
        if (j == i) continue;
        Skater& receiver = *game[j];
        relays_seen += t.relays(receiver).size();
        if (j < held.size())
          t.h.send(*receiver.peer, protocol::FrameAcks{{{sender.slot, held[held.size() - 1 - j], 0}}}, false);
      }
      relays_seen += t.relays(bare).size();
    }
    for (Skater* h : heavy) {
      send(*h, worst_run(tick));
      h->take_acks();
    }
    if (k % 10 == 0) send(bare, bare.next_run(2));
  }
  for (Skater* r : game) relays_seen += t.relays(*r).size();
  relays_seen += t.relays(bare).size();

  // Runs before signing in drop their connections.
  for (std::uint8_t i = 0; i < 3; ++i) {
    CoreHarness::Peer& p = t.h.connect(address_v4(160 + i, 6000));
    const std::uint32_t id = p.client.id;
    t.h.send(p, worst_run(tick), false);
    ++sent;
    EXPECT_FALSE(t.h.connections().find(id));
  }
  // Runs taken as sent reliably, at one instant, until the reliable budget
  // drops the connection.
  const std::uint32_t flooder_id = flooder.peer->client.id;
  for (int i = 0; i < 700 && t.h.connections().find(flooder_id); ++i, ++sent)
    CoreAccess::handle(t.h.core, flooder_id, worst_run(tick), true, t.h.now);
  EXPECT_FALSE(t.h.connections().find(flooder_id));

  EXPECT_EQ(c.received, sent);
  expect_every_run_counted_once(c);
  EXPECT_EQ(c.delivered, relays_seen);
  // Every way a run or a receiver can go was taken but the one a valid
  // frame cannot reach.
  EXPECT_GT(c.relayed, 0u);
  EXPECT_GT(c.frame_budget, 0u);
  EXPECT_GT(c.host_share, 0u);
  EXPECT_GT(c.undecodable, 0u);
  EXPECT_GT(c.ignored, 0u);
  EXPECT_EQ(c.unplaced, 3u + 9u);
  EXPECT_EQ(c.reliable_flood, 1u);
  EXPECT_GT(c.delivered, 0u);
  EXPECT_GT(c.unfunded_receivers, 0u);
  EXPECT_EQ(c.uncodable_receivers, 0u);
  EXPECT_EQ(c.refused_receivers, 0u);
}

// A copy too large to go unreliably goes reliably; a receiver whose
// reliable queue is full refuses it, and is counted as left out, not
// delivered.
TEST(Relay, ACopyRefusedByAFullReliableQueueIsCountedAsLeftOut) {
  Table t;
  Skater& ann = t.join("Ann");
  Skater& bob = t.join("Bob");
  std::mt19937 rng(11);
  QuantFrame noisy;
  noisy.tick = 10;
  for (std::size_t i = 0; i < protocol::frames::limits::words; ++i)
    noisy.words.push_back(static_cast<std::uint32_t>(rng()));
  const std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(std::span(&noisy, 1), {});
  ASSERT_TRUE(run);
  ASSERT_GT(run->payload.size(), protocol::transport::max_unreliable);
  core::Connection* receiver = t.h.connections().find(bob.peer->client.id);
  ASSERT_TRUE(receiver);
  const protocol::codec::Bytes filler(protocol::transport::max_queued / 2, 0);
  while (receiver->endpoint.send_reliable(filler)) {
  }
  CoreAccess::handle(t.h.core, ann.peer->client.id,
                     protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload}, true, t.h.now);
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();
  EXPECT_EQ(c.relayed, 1u);
  EXPECT_EQ(c.receivers, 1u);
  EXPECT_EQ(c.refused_receivers, 1u);
  EXPECT_EQ(c.delivered, 0u);
  expect_every_run_counted_once(c);
}

TEST(Relay, CountersTellWhatBecameOfEveryRun) {
  Table t;
  Skater& ann = t.join("Ann");
  t.join("Bob");
  Skater& cat = t.join("Cat", false);
  const protocol::FrameRun first = ann.next_run(2);
  t.send(ann, first);
  t.send(ann, first);            // a repeat
  t.send(cat, cat.next_run(2));  // no skater
  t.send(ann, protocol::FrameRun{5000, 8, {}, undecodable_payload().first});
  // Past the frame budget's burst of 60, at one instant.
  for (int i = 0; i < 61; ++i) t.h.send(*ann.peer, ann.next_run(1), false);
  const core::FrameRelayCounters& c = t.h.core.frame_relay_counters();
  EXPECT_EQ(c.relayed, 1u + 60u);
  EXPECT_EQ(c.ignored, 1u);
  EXPECT_EQ(c.unplaced, 1u);
  EXPECT_EQ(c.undecodable, 1u);
  EXPECT_EQ(c.frame_budget, 1u);
  EXPECT_EQ(c.work_budget, 0u);
  EXPECT_EQ(c.received, 4u + 61u);
  // Bob receives every relayed run, and Cat, without a skater, too.
  EXPECT_EQ(c.receivers, 2u * c.relayed);
  EXPECT_EQ(c.delivered, c.receivers);
  expect_every_run_counted_once(c);

  const std::uint64_t departed = t.h.core.members_departed();
  t.h.send(*cat.peer, protocol::LeaveGame{});
  EXPECT_EQ(t.h.core.members_departed(), departed + 1);
  t.send(cat, cat.next_run(2));  // in no game
  EXPECT_EQ(c.unplaced, 2u);
  expect_every_run_counted_once(c);
}

}  // namespace
}  // namespace tarvo2
