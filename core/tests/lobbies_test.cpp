// Games in the core: the lobby list, play-now matchmaking, joining and its
// refusals, slots, leaving, host hand-over and closing.
#include <gtest/gtest.h>

#include <chrono>

#include "core.hpp"
#include "core_access.hpp"
#include "core_harness.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using harness::address_v4;
using harness::CoreAccess;
using harness::CoreHarness;
using Peer = CoreHarness::Peer;

// Builds a Quick-mode search for version "1.0" with every other field left at its default value;
// the tests use it both where no game exists and where several do.
protocol::PlayNow quick() {
  protocol::PlayNow p;
  p.mode = protocol::PlayNowMode::Quick;
  p.version = "1.0";
  return p;
}

// Gathers the code of each JoinResult that take hands back for this peer, in order, so a test can
// compare the whole sequence with one vector.
std::vector<std::uint8_t> join_results(Peer& p) {
  std::vector<std::uint8_t> codes;
  for (const auto& r : p.client.take<protocol::JoinResult>()) codes.push_back(r.code);
  return codes;
}

// Earlier lobby lists are taken and dropped first, so the single list counted afterwards is the
// answer to this ListLobbies; if none arrives the expectation fails and an empty vector comes
// back.
std::vector<std::uint32_t> listed_ids(CoreHarness& h, Peer& p) {
  p.client.take<protocol::LobbyList>();
  h.send(p, protocol::ListLobbies{});
  std::vector<protocol::LobbyList> lists = p.client.take<protocol::LobbyList>();
  EXPECT_EQ(lists.size(), 1u);
  std::vector<std::uint32_t> ids;
  if (!lists.empty())
    for (const auto& e : lists[0].entries) ids.push_back(e.game_id);
  return ids;
}

// A game with `host` as creator; its id.
std::uint32_t create(CoreHarness& h, Peer& host, protocol::PlayNow request) {
  // The id is read from the core's own record of which game the host's connection sits in after
  // the send, not from a reply; if there is none the expectation fails and 0 is returned.
  h.send(host, request);
  const std::optional<std::uint32_t> g = CoreAccess::game_of(h.core, host.client.id);
  EXPECT_TRUE(g);
  return g.value_or(0);
}

TEST(Lobbies, TheListShowsAtMost64NonFullFirstThenFullerThenLowerIds) {
  CoreHarness h;
  auto& viewer = h.player("Viewer", address_v4(1, 1));
  EXPECT_TRUE(listed_ids(h, viewer).empty());

  // 70 games made directly: ids 1..10 full (8 members), the others hold
  // 1 + id % 3 members.
  for (std::uint32_t id = 1; id <= 70; ++id) {
    core::Game g;
    g.id = id;
    g.attributes.version = "1.0";
    g.attributes.challenge_type = 1;
    g.attributes.challenge_id = 100 + id;
    // For example, id 11 holds 1 + 11 % 3 = 3 members, id 12 holds 1 and id 13 holds 2, so each
    // count from 1 to 3 covers 20 of the ids 11 to 70.
    const std::size_t n = id <= 10 ? 8 : 1 + id % 3;
    for (std::size_t i = 0; i < n; ++i) {
      core::Member m;
      m.user = 1000 * id + i;
      m.slot = static_cast<std::uint8_t>(i);
      m.last_alive = h.now;
      g.members.push_back(std::move(m));
    }
    CoreAccess::insert_game(h.core, std::move(g));
  }
  // The 60 non-full games come first, grouped from 3 members down to 1 and ascending by id within
  // each group.
  std::vector<std::uint32_t> expected;
  for (std::uint32_t members : {3u, 2u, 1u})
    for (std::uint32_t id = 11; id <= 70; ++id)
      if (1 + id % 3 == members) expected.push_back(id);
  // The full games come last, and only ids 1 to 4 fit, because 60 + 4 reaches the cap of 64.
  for (std::uint32_t id = 1; id <= 4; ++id) expected.push_back(id);
  EXPECT_EQ(listed_ids(h, viewer), expected);

  // The core is asked directly for this viewer's entries, with no message round trip, so the
  // fields can be checked one by one.
  const std::vector<protocol::LobbyInfo> entries = CoreAccess::lobbies(h.core, viewer.client.id);
  ASSERT_EQ(entries.size(), 64u);
  // expected[0] is game 11, the lowest id with 3 members, so its entry carries challenge id 100 +
  // 11 = 111 and 3 players.
  EXPECT_EQ(entries[0], (protocol::LobbyInfo{expected[0], 1, 100 + expected[0], 3, 8, 0}));
  // The last entry is game 4, one of the full games with 8 members.
  EXPECT_EQ(entries[63].players, 8);
}

TEST(Lobbies, PrivateGamesAreNeverListedAndTakeOnlyTheirCreator) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 1));
  auto& bob = h.player("Bob", address_v4(2, 1));
  protocol::PlayNow request = harness::custom_game(42);
  request.is_private = true;
  const std::uint32_t game = create(h, ann, request);
  // The creator's own join reports code 0; a refused join by id reports code 1.
  EXPECT_EQ(join_results(ann), std::vector<std::uint8_t>{0});
  EXPECT_TRUE(h.games().find(game)->attributes.is_private);

  EXPECT_TRUE(listed_ids(h, bob).empty());
  h.send(bob, protocol::JoinLobby{game});
  EXPECT_EQ(join_results(bob), std::vector<std::uint8_t>{1});
  // Joining through the core's join call, below the message handler, is still refused, and the
  // JoinResult of 4 shows up only after settle.
  CoreAccess::join(h.core, bob.client.id, *bob.client.user_id, game, h.now);
  h.settle();
  EXPECT_EQ(join_results(bob), std::vector<std::uint8_t>{4});
  // A private search never joins anyone else's game either: it creates.
  h.send(bob, request);
  // EXPECT_NE holds whether Bob ends up in a new game or in none, so the test checks only that he
  // did not land in Ann's game.
  EXPECT_NE(CoreAccess::game_of(h.core, bob.client.id), game);
}

TEST(Lobbies, MatchmadeGamesAreFoundOnlyByMatchmadeSearches) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 1));
  auto& bob = h.player("Bob", address_v4(2, 1));
  auto& cid = h.player("Cid", address_v4(3, 1));
  protocol::PlayNow matchmade = harness::custom_game(42);
  matchmade.matchmade = true;
  const std::uint32_t game = create(h, ann, matchmade);
  EXPECT_TRUE(h.games().find(game)->attributes.matchmade);
  // A matchmade game stays off the list even for a viewer whose search would match it.
  EXPECT_TRUE(listed_ids(h, bob).empty());

  h.send(bob, harness::custom_game(42));  // not matchmade: creates its own
  EXPECT_NE(CoreAccess::game_of(h.core, bob.client.id), game);
  h.send(cid, matchmade);
  EXPECT_EQ(CoreAccess::game_of(h.core, cid.client.id), game);
}

TEST(Lobbies, AvailableChallengesFilterTheList) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 1));
  auto& bob = h.player("Bob", address_v4(2, 1));
  const std::uint32_t game = create(h, ann, harness::custom_game(42));
  EXPECT_EQ(listed_ids(h, bob), std::vector<std::uint32_t>{game});
  h.send(bob, protocol::SetAvailableChallenges{{7, 42}});
  // A set that contains the game's challenge 42 keeps it visible.
  EXPECT_EQ(listed_ids(h, bob), std::vector<std::uint32_t>{game});
  h.send(bob, protocol::SetAvailableChallenges{{7}});
  EXPECT_TRUE(listed_ids(h, bob).empty());
  // An empty set hides the game as well, so "no challenges" does not mean "no filter".
  h.send(bob, protocol::SetAvailableChallenges{});
  EXPECT_TRUE(listed_ids(h, bob).empty());
  // Another version sees nothing either.
  auto& old = h.player("Old", address_v4(3, 1), "0.9");
  EXPECT_TRUE(listed_ids(h, old).empty());
}

TEST(Lobbies, JoiningSendsTheGameToTheJoinerAndTellsTheOthers) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 1));
  auto& bob = h.player("Bob", address_v4(2, 1));
  const std::uint32_t game = create(h, ann, harness::custom_game(42));
  // Ann sets her skater before Bob joins so that the join has to deliver it; both inboxes are then
  // cleared so that only the join's own messages are counted.
  h.send(ann, protocol::SetSkater{{1, 2, 3}});
  ann.client.inbox.clear();
  bob.client.inbox.clear();

  h.send(bob, protocol::JoinLobby{game});
  std::vector<protocol::ServerMessage> got;
  while (auto in = bob.client.next()) got.push_back(std::move(in->message));
  // The joiner receives exactly three messages in this order: JoinResult, Joined, then the skater
  // of each member that has one.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], protocol::ServerMessage(protocol::JoinResult{0}));
  const auto* joined = got[1].get<protocol::Joined>();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->game_id, game);
  // Slot 1 is the lowest one free, because Ann as creator holds slot 0.
  EXPECT_EQ(joined->slot, 1);
  EXPECT_EQ(joined->attributes.challenge_id, 42u);
  EXPECT_EQ(joined->players,
            (std::vector<protocol::PlayerInfo>{{*ann.client.user_id, 0, "Ann"}, {*bob.client.user_id, 1, "Bob"}}));
  EXPECT_EQ(joined->phase, 0);
  EXPECT_TRUE(joined->participants.empty());
  const auto* skater = got[2].get<protocol::Skater>();
  ASSERT_TRUE(skater);
  EXPECT_EQ(skater->user_id, *ann.client.user_id);
  EXPECT_EQ(*skater->skater, (protocol::codec::Bytes{1, 2, 3}));

  EXPECT_EQ(ann.client.take<protocol::PlayerJoined>(),
            (std::vector<protocol::PlayerJoined>{{*bob.client.user_id, 1, "Bob"}}));
  EXPECT_TRUE(h.logged("Bob joined game " + std::to_string(game) + " in slot 1"));

  // Joining the game one is in does nothing at all.
  bob.client.inbox.clear();
  // Not even a JoinResult comes back when the peer is already in that game.
  h.send(bob, protocol::JoinLobby{game});
  EXPECT_TRUE(bob.client.inbox.empty());
}

TEST(Lobbies, TheLowestFreeSlotIsReused) {
  CoreHarness h;
  std::vector<Peer*> p;
  for (std::uint8_t i = 1; i <= 5; ++i) p.push_back(&h.player("P" + std::to_string(i), address_v4(i, 1)));
  const std::uint32_t game = create(h, *p[0], harness::custom_game(42));
  // P2 to P4 take slots 1, 2 and 3 in the order they join.
  for (int i = 1; i < 4; ++i) h.send(*p[i], protocol::JoinLobby{game});
  h.send(*p[2], protocol::LeaveGame{});  // slot 2 frees
  h.send(*p[4], protocol::JoinLobby{game});
  const core::Member* m = h.games().find(game)->member(*p[4]->client.user_id);
  ASSERT_TRUE(m);
  // The newcomer gets the freed slot 2 and not slot 4.
  EXPECT_EQ(m->slot, 2);
}

TEST(Lobbies, AKickedAddressIsRefusedByThatGameForGood) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 1));
  auto& bob = h.player("Bob", address_v4(2, 1));
  const std::uint32_t game = create(h, ann, harness::custom_game(42));
  h.send(bob, protocol::JoinLobby{game});
  h.send(ann, protocol::HostCommand{protocol::HostCommand::kick, *bob.client.user_id});
  // The kicked player is told with a Removed of reason 4, and the logged line shows that the ban
  // is keyed by the player's address.
  EXPECT_EQ(bob.client.take<protocol::Removed>(), (std::vector<protocol::Removed>{{4}}));
  EXPECT_TRUE(
      h.logged("game " + std::to_string(game) + "'s host kicked Bob: the game takes no one from 10.0.0.2 again"));
  EXPECT_FALSE(CoreAccess::game_of(h.core, bob.client.id));

  // Bob's earlier successful join result is dropped so that only the result of the new attempt
  // counts.
  bob.client.take<protocol::JoinResult>();
  h.send(bob, protocol::JoinLobby{game});
  EXPECT_EQ(join_results(bob), std::vector<std::uint8_t>{1});
  // Another connection from the same address, even on another port.
  auto& bob2 = h.player("Bob2", address_v4(2, 2));
  EXPECT_TRUE(listed_ids(h, bob2).empty());
  h.send(bob2, harness::custom_game(42));
  EXPECT_NE(CoreAccess::game_of(h.core, bob2.client.id), game);
}

TEST(Lobbies, PlayNowRefusalsAndInconsistentSearches) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 1));
  // With no game open, a Quick search is refused with code 1 and does not create a game.
  h.send(ann, quick());
  EXPECT_EQ(join_results(ann), std::vector<std::uint8_t>{1});
  EXPECT_TRUE(h.games().all().empty());

  protocol::PlayNow fallback_zero = harness::custom_game(0);
  fallback_zero.specific_challenge = false;
  fallback_zero.challenge_id = 99;  // ignored without specific_challenge
  // With specific_challenge off, the search is refused and no game is made; the challenge_id of 99
  // it carries has no effect.
  h.send(ann, fallback_zero);
  EXPECT_EQ(join_results(ann), std::vector<std::uint8_t>{1});
  EXPECT_TRUE(h.games().all().empty());

  struct Case {
    protocol::PlayNowMode mode;
    std::uint8_t type;
    std::string version;
    const char* log;
  };
  // Each row is a mode, type and version combination that the core refuses, paired with the log
  // line it must write; connection 1 is Ann's, the only connection here.
  const Case cases[] = {
      {protocol::PlayNowMode::Freeskate, 3, "1.0", "connection 1 searched inconsistently (mode Freeskate, type 3)"},
      {protocol::PlayNowMode::Custom, 8, "1.0", "connection 1 searched inconsistently (mode Custom, type 8)"},
      {protocol::PlayNowMode::Quick, 1, "2.0", "connection 1 searched inconsistently (mode Quick, type 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    h.advance(1s);  // a fresh play-now token each time
    // Only the mode, type and version vary between rows; everything else is built by the harness
    // in the same way for each row.
    protocol::PlayNow request = harness::custom_game(5, false, c.type);
    request.mode = c.mode;
    request.version = c.version;
    h.send(ann, request);
    EXPECT_EQ(join_results(ann), std::vector<std::uint8_t>{1});
    EXPECT_TRUE(h.logged(c.log));
    EXPECT_TRUE(h.games().all().empty());
  }

  // Freeskate with type 8 and a fallback creates a game.
  protocol::PlayNow freeskate = harness::custom_game(0, false, 8);
  freeskate.mode = protocol::PlayNowMode::Freeskate;
  freeskate.specific_challenge = false;
  freeskate.fallback_challenge_id = 77;
  h.advance(1s);
  h.send(ann, freeskate);
  ASSERT_EQ(h.games().all().size(), 1u);
  // The only game in the map is the one this search created.
  const core::Game& g = h.games().all().begin()->second;
  EXPECT_EQ(g.attributes.challenge_id, 77u);
  EXPECT_EQ(g.attributes.challenge_type, 8);
  EXPECT_FALSE(g.attributes.matchmade);
  EXPECT_EQ(g.attributes.max_players, 8);
  // The challenge is logged as 16 hex digits, so the fallback 77 shows as 000000000000004d.
  EXPECT_TRUE(h.logged("game 1 created: type 8 challenge 000000000000004d"));
}

TEST(Lobbies, PlayNowJoinsTheFullestCandidateThenTheLowestId) {
  CoreHarness h;
  std::vector<Peer*> p;
  for (std::uint8_t i = 1; i <= 6; ++i) p.push_back(&h.player("P" + std::to_string(i), address_v4(i, 1)));
  const std::uint32_t a = create(h, *p[0], harness::custom_game(42));
  const std::uint32_t b = create(h, *p[1], harness::custom_game(42, true));
  const std::uint32_t c = create(h, *p[2], harness::custom_game(43, true));
  // Games are created in the order a, b, c, so their ids ascend in that order.
  ASSERT_LT(a, b);
  // a and b hold one member each: the lower id wins.
  h.send(*p[3], harness::custom_game(42));
  EXPECT_EQ(CoreAccess::game_of(h.core, p[3]->client.id), a);
  // Quick takes any game that is not free skating: the fullest.
  h.send(*p[4], quick());
  // After P4 joined, a holds two members against one each in b and c, so the Quick search picks a
  // as the fullest.
  EXPECT_EQ(CoreAccess::game_of(h.core, p[4]->client.id), a);
  // Custom with a specific challenge takes only a game of that challenge.
  h.send(*p[5], harness::custom_game(43));
  EXPECT_EQ(CoreAccess::game_of(h.core, p[5]->client.id), c);
  // b was never picked: a was fuller or came first, and c was the only game with challenge 43.
  EXPECT_EQ(h.games().find(b)->members.size(), 1u);
}

TEST(Lobbies, TheHostsLeavingHandsTheGameOnAndTheLastLeavingClosesIt) {
  CoreHarness h;
  auto& ann = h.player("Ann", address_v4(1, 1));
  auto& bob = h.player("Bob", address_v4(2, 1));
  const std::uint32_t game = create(h, ann, harness::custom_game(42));
  h.send(bob, protocol::JoinLobby{game});
  h.send(ann, protocol::LeaveGame{});
  EXPECT_TRUE(h.logged("Ann left game " + std::to_string(game) + " (reason 0)"));
  const auto left = bob.client.take<protocol::PlayerLeft>();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (protocol::PlayerLeft{*ann.client.user_id, 0}));
  // The host role passes to the member who remains.
  EXPECT_EQ(h.games().find(game)->host(), *bob.client.user_id);
  // Bob is host now: his host command is not refused.
  h.send(bob, protocol::HostCommand{protocol::HostCommand::privacy, 1});
  EXPECT_EQ(bob.client.take<protocol::PrivacyChanged>(), (std::vector<protocol::PrivacyChanged>{{true}}));

  // The disconnect is encoded by the client and fed back in at Bob's address, so the game closes
  // through the same path a real datagram would take.
  const std::optional<protocol::codec::Bytes> bye = bob.client.disconnect(0);
  h.inject(bob.address, *bye);
  EXPECT_FALSE(h.games().all().contains(game));
  EXPECT_TRUE(h.logged("Bob left game " + std::to_string(game) + ", which closed"));
}

TEST(Lobbies, SlotsPackParticipantsInSlotOrder) {
  std::vector<core::Member> members(4);
  const std::uint8_t slots[] = {3, 0, 2, 1};
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i].user = 10 + i;
    members[i].slot = slots[i];
  }
  // Participants are packed in order of their slots and not their member order: user 11 (slot 0),
  // 12 (slot 2), then 10 (slot 3); user 13 is a member but not a participant, so he is left out
  // and the rest of the array stays zero.
  const std::array<std::uint64_t, 8> packed = core::Game::slots(members, {10, 11, 12});
  EXPECT_EQ(packed, (std::array<std::uint64_t, 8>{11, 12, 10, 0, 0, 0, 0, 0}));
  // With no participants, all eight entries are zero.
  EXPECT_EQ(core::Game::slots(members, {}), (std::array<std::uint64_t, 8>{}));
}

TEST(Lobbies, RemovingAParticipantClearsEveryTraceInPlaying) {
  CoreHarness h;
  core::Game g;
  g.id = 5;
  core::Member m;
  m.user = 1;
  g.members.push_back(m);
  core::GamePhase::Playing playing;
  playing.participants = {1, 2, 3};
  // Users 2 and 3 have reported tick 7, with a time 45 s ahead.
  playing.ticks[7] = {{2, 3}, h.now + 45s};
  playing.finished = {2};
  playing.results[2] = protocol::GameResult{};
  // The waits are keyed by user, and two of them mention user 2: the one under key 2 and the one
  // under key 3 whose first value is 2. The one under key 1 names only 3.
  playing.waits[2] = {3, 7, h.now};
  playing.waits[3] = {2, 7, h.now};
  playing.waits[1] = {3, 7, h.now};
  g.phase.state = playing;
  CoreAccess::insert_game(h.core, std::move(g));
  CoreAccess::remove_participant(h.core, 5, 2, h.now);
  const auto* after = h.games().find(5)->phase.get<core::GamePhase::Playing>();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->participants, (std::vector<std::uint64_t>{1, 3}));
  // Only user 2 leaves the tick's reporters, and the tick itself is kept.
  EXPECT_EQ(after->ticks.at(7).reporters, (std::set<std::uint64_t>{3}));
  EXPECT_TRUE(after->finished.empty());
  EXPECT_TRUE(after->results.empty());
  // Both waits that mentioned user 2 are gone, and only the wait under key 1 remains.
  EXPECT_EQ(after->waits.size(), 1u);
  EXPECT_TRUE(after->waits.contains(1));
}

}  // namespace
}  // namespace tarvo2
