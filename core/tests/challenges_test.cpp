// The challenge flow in the core, driven datagram by datagram with time moved
// by hand: host start, loading, ticks, finishing, results, intermission,
// wait reports, activity votes and the next challenge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "challenge_names.hpp"
#include "core_access.hpp"
#include "core_harness.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using harness::address_v4;
using harness::CoreHarness;
using protocol::ActivityUpdate;
using protocol::ChallengeState;

// The ids only need to differ from each other. activity_id must also have a name in the built-in
// table, which the activity tests assert is not Unknown.
constexpr std::uint64_t challenge = 4221244280607561431ULL;
constexpr std::uint64_t other_challenge = 13858930715023874916ULL;
constexpr std::uint64_t activity_id = 5801171454610963802ULL;

// Tags of the server messages the flow sends.
constexpr std::uint8_t attributes_changed = 4, challenge_state = 9, tick_complete = 10, round_finishing = 11,
                       challenge_results = 12, results_follow_up = 13, results_closed = 14, left_challenge = 25,
                       activity_update = 26;

// One game with `players` members (the first is the host, created by a
// play-now search), of whom the first `in_world` are in the world. Inboxes
// start empty.
struct Table {
  // A type of 8 makes the host search in Freeskate mode, and any other type uses Custom; both ask
  // for a new game with the given type and the fixed challenge id. The other players then join
  // that game's lobby one by one.
  Table(std::uint8_t type, std::size_t players, std::size_t in_world) {
    // There are five names, so a table may have at most five players.
    static const char* const names[] = {"Ann", "Bob", "Cid", "Dee", "Eve"};
    for (std::size_t i = 0; i < players; ++i)
      peers.push_back(&h.player(names[i], address_v4(static_cast<std::uint8_t>(i + 1), 5000)));
    protocol::PlayNow create;
    create.mode = type == 8 ? protocol::PlayNowMode::Freeskate : protocol::PlayNowMode::Custom;
    create.challenge_type = type;
    create.specific_challenge = true;
    create.challenge_id = challenge;
    create.create_new = true;
    create.version = "1.0";
    h.send(*peers[0], create);
    // The first game in the map is taken to be the one just created, so the harness must hold no
    // other game.
    id = h.games().all().begin()->first;
    for (std::size_t i = 1; i < players; ++i) h.send(*peers[i], protocol::JoinLobby{id});
    // The frame relay sets in_world once a skater's frames are acknowledged;
    // here the flow is tested alone.
    for (std::size_t i = 0; i < in_world; ++i) game().member(user(i))->in_world = true;
    // Inboxes are emptied so each test sees only the messages caused by its own steps.
    clear();
  }

  core::Game& game() { return *h.games().find(id); }
  std::uint64_t user(std::size_t i) const { return *peers[i]->client.user_id; }
  void send(std::size_t i, const protocol::ClientMessage& m) { h.send(*peers[i], m); }
  void clear() {
    for (auto* p : peers) p->client.inbox.clear();
  }
  // The tags of the messages waiting for peer i, in order.
  std::vector<std::uint8_t> tags(std::size_t i) const {
    std::vector<std::uint8_t> out;
    for (const auto& in : peers[i]->client.inbox) out.push_back(in.message.tag());
    return out;
  }
  template <class T>
  std::vector<T> take(std::size_t i) {
    return peers[i]->client.take<T>();
  }
  // The one waiting message of kind T for peer i; a failure (and a default
  // message) when there is not exactly one.
  template <class T>
  T one(std::size_t i) {
    std::vector<T> all = take<T>(i);
    if (all.size() == 1) return all[0];
    ADD_FAILURE() << "peer " << i << " has " << all.size() << " messages of tag "
                  << int(protocol::ServerMessage(T{}).tag()) << " where one was expected";
    return T{};
  }
  std::string prefix() const { return "game " + std::to_string(id); }

  // The host starts; the given participants (all when empty) send Loaded.
  void start_playing(std::vector<std::size_t> loading = {}) {
    send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
    if (loading.empty())
      for (std::size_t i = 0; i < peers.size(); ++i)
        if (game().member(user(i))->in_world) loading.push_back(i);
    for (std::size_t i : loading) send(i, protocol::Loaded{});
    EXPECT_TRUE(game().phase.is<core::GamePhase::Playing>());
    clear();
  }
  // When the game is not playing, a static default Playing is returned after the failure, so
  // callers read empty participants and ticks instead of crashing.
  const core::GamePhase::Playing& playing() {
    if (const auto* p = game().phase.get<core::GamePhase::Playing>()) return *p;
    ADD_FAILURE() << "the game is not playing";
    static const core::GamePhase::Playing none;
    return none;
  }

  CoreHarness h;
  std::vector<CoreHarness::Peer*> peers;
  std::uint32_t id = 0;
};

// Fills the eight participant slots of a ChallengeState in order and leaves the rest zero; at most
// eight users fit.
std::array<std::uint64_t, 8> packed(std::vector<std::uint64_t> users) {
  std::array<std::uint64_t, 8> out{};
  std::copy(users.begin(), users.end(), out.begin());
  return out;
}

// Every field gets a value that differs from its default, so an echoed result can be told apart
// from an empty one.
protocol::GameResult result(std::int32_t score) {
  protocol::GameResult r;
  r.value = 1.5f;
  r.score = score;
  r.count = 3;
  r.detail = 7;
  r.flag = true;
  return r;
}

// ---------------------------------------------------------------------------
// Host start
// ---------------------------------------------------------------------------

TEST(ChallengeStart, NeedsTheTypesMinimumOfInWorldPlayersAndNoFreeSkating) {
  // In these cases types 0, 6 and 7 start with one player in the world. Type 1 needs two players
  // in the world, and a member counts only when inside the world. Type 8, the Freeskate game,
  // never starts by host command.
  struct Case {
    const char* what;
    std::uint8_t type;
    std::size_t players, in_world;
    bool starts;
  } cases[] = {
      {"type 0 alone", 0, 1, 1, true},
      {"type 6 alone", 6, 1, 1, true},
      {"type 7 alone", 7, 1, 1, true},
      {"type 1 alone", 1, 1, 1, false},
      {"type 1 with two in the world", 1, 2, 2, true},
      {"type 1 with two members, one in the world", 1, 2, 1, false},
      {"type 0 with the host not in the world", 0, 1, 0, false},
      {"type 8 alone", 8, 1, 1, false},
      {"type 8 with three in the world", 8, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t(c.type, c.players, c.in_world);
    // The number is read before the start, because a successful start raises it by one and the
    // expected log line and states use the new value.
    const std::uint32_t before = t.game().challenge_number;
    t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
    const std::string line = t.prefix() + ": challenge " + std::to_string(before + 1) + " loading";
    // A refused start must change nothing: the game stays in the lobby, the number stays the same,
    // nothing is logged and no member gets a state.
    if (!c.starts) {
      EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
      EXPECT_EQ(t.game().challenge_number, before);
      EXPECT_FALSE(t.h.logged(line));
      for (std::size_t i = 0; i < c.players; ++i) EXPECT_TRUE(t.take<ChallengeState>(i).empty());
      continue;
    }
    const auto* loading = t.game().phase.get<core::GamePhase::Loading>();
    ASSERT_NE(loading, nullptr);
    std::vector<std::uint64_t> in_world;
    for (std::size_t i = 0; i < c.in_world; ++i) in_world.push_back(t.user(i));
    // The participants are exactly the members in the world, in joining order, and every member,
    // inside or outside the world, is told which slots they hold.
    EXPECT_EQ(loading->participants, in_world);
    EXPECT_TRUE(t.h.logged(line));
    for (std::size_t i = 0; i < c.players; ++i) {
      auto states = t.take<ChallengeState>(i);
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].stage, ChallengeState::loading);
      EXPECT_EQ(states[0].challenge_number, before + 1);
      EXPECT_EQ(states[0].slots, packed(in_world));
      EXPECT_EQ(states[0].activity, 0u);
    }
  }
}

TEST(ChallengeStart, WaitsForAPendingChallengeChangeWhichAppliesAfterTwoSeconds) {
  Table t(0, 1, 1);
  // The change is only pending at first; while it waits, a start is ignored and the game stays in
  // the lobby.
  t.send(0, protocol::ChangeChallenge{1, other_challenge});
  t.clear();
  t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());

  // The change is applied exactly 2 s after the request: at 1950 ms nothing has been sent, and the
  // last 50 ms brings attributes_changed followed by a lobby ChallengeState with the unchanged
  // number.
  t.h.advance(1950ms);
  EXPECT_TRUE(t.tags(0).empty());
  t.h.advance(50ms);
  EXPECT_FALSE(t.game().pending_challenge);
  EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{attributes_changed, challenge_state}));
  const auto changed = t.one<protocol::AttributesChanged>(0);
  EXPECT_EQ(changed.attributes.challenge_type, 1);
  EXPECT_EQ(changed.attributes.challenge_id, other_challenge);
  EXPECT_EQ(t.one<ChallengeState>(0), (ChallengeState{0, 0, t.game().challenge_number, {}, 0}));

  // Now type 1 wants two players; the host alone cannot start.
  t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
}

TEST(ChallengeStart, MembersOutsideTheWorldHearOfItButHoldNoSlot) {
  Table t(1, 3, 3);
  // The Table put all three members in the world; taking member 1 out afterwards keeps it in the
  // game but out of the slots.
  t.game().member(t.user(1))->in_world = false;
  t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
  for (std::size_t i = 0; i < 3; ++i) {
    auto states = t.take<ChallengeState>(i);
    ASSERT_EQ(states.size(), 1u) << i;
    EXPECT_EQ(states[0].slots, packed({t.user(0), t.user(2)}));
  }
  // The outsider's Loaded counts for nothing; the two participants' start it.
  t.send(1, protocol::Loaded{});
  t.send(0, protocol::Loaded{});
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Loading>());
  t.send(2, protocol::Loaded{});
  ASSERT_TRUE(t.game().phase.is<core::GamePhase::Playing>());
  EXPECT_EQ(t.playing().participants, (std::vector<std::uint64_t>{t.user(0), t.user(2)}));
  auto started = t.take<ChallengeState>(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].stage, ChallengeState::started);
  EXPECT_EQ(started[0].slots, packed({t.user(0), t.user(2)}));
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

TEST(ChallengeLoading, StartsWithThoseLoadedAtNinetySecondsOrAtOnceWhenTheRestLeave) {
  // at_once means the outcome comes when the third participant leaves; otherwise it comes at the
  // 90 s loading deadline. With type 1, two loaded participants are enough to start, and one
  // loaded participant cancels.
  struct Case {
    const char* what;
    std::vector<std::size_t> loaded;
    bool third_leaves;
    bool starts;  // else cancelled
    bool at_once;
  } cases[] = {
      {"two of three load, the third leaves the challenge", {0, 1}, true, true, true},
      {"two of three load", {0, 1}, false, true, false},
      {"one of three loads", {0}, false, false, false},
      {"one of three loads, the third leaves", {0}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t(1, 3, 3);
    t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
    const std::uint32_t number = t.game().challenge_number;
    for (std::size_t i : c.loaded) t.send(i, protocol::Loaded{});
    t.clear();
    // A leaver's LeftChallenge reaches every member, the leaver included, ahead of any other
    // message.
    if (c.third_leaves) {
      t.send(2, protocol::LeaveChallenge{});
      EXPECT_TRUE(t.h.logged("Cid left game " + std::to_string(t.id) + "'s challenge"));
      for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_FALSE(t.tags(i).empty());
        EXPECT_EQ(t.tags(i).front(), left_challenge);
        EXPECT_EQ(t.one<protocol::LeftChallenge>(i).user_id, t.user(2));
      }
    }
    // 50 ms before the 90 s deadline the game is still loading and the host has had no state; the
    // final 50 ms reaches the deadline.
    if (!c.at_once) {
      t.h.advance(89'950ms, 250ms);
      EXPECT_TRUE(t.game().phase.is<core::GamePhase::Loading>());
      EXPECT_TRUE(t.take<ChallengeState>(0).empty());
      t.h.advance(50ms);
    }
    std::vector<std::uint64_t> remaining;
    for (std::size_t i : c.loaded) remaining.push_back(t.user(i));
    auto states = t.take<ChallengeState>(0);
    ASSERT_EQ(states.size(), 1u);
    // Play starts with only the loaded participants, and their slots replace the original ones. A
    // cancellation returns to the lobby with a state that keeps the loading's challenge number.
    if (c.starts) {
      ASSERT_TRUE(t.game().phase.is<core::GamePhase::Playing>());
      EXPECT_EQ(t.playing().participants, remaining);
      EXPECT_EQ(states[0].stage, ChallengeState::started);
      EXPECT_EQ(states[0].slots, packed(remaining));
      EXPECT_TRUE(t.h.logged(t.prefix() + ": challenge " + std::to_string(number) + " started"));
    } else {
      EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
      EXPECT_EQ(states[0], (ChallengeState{0, 0, number, {}, 0}));
      EXPECT_TRUE(t.h.logged(t.prefix() + ": challenge cancelled, too few players loaded"));
    }
  }
}

TEST(ChallengeLoading, ALeaveFromOutsideTheChallengeIsIgnoredAndAnEmptyLoadingCancels) {
  Table t(0, 2, 1);
  t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
  t.clear();
  // Member 1 is outside the world and so not a participant; its leave sends nothing and leaves the
  // loading as it was.
  t.send(1, protocol::LeaveChallenge{});  // not a participant
  EXPECT_TRUE(t.tags(0).empty());
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Loading>());

  // When the only participant leaves, no one is left loading, so the challenge is cancelled at
  // once. The remaining member hears the leave first and then the lobby state.
  t.send(0, protocol::LeaveChallenge{});
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
  EXPECT_EQ(t.tags(1), (std::vector<std::uint8_t>{left_challenge, challenge_state}));
  EXPECT_TRUE(t.h.logged(t.prefix() + ": challenge cancelled, too few players loaded"));
}

// ---------------------------------------------------------------------------
// Playing: ticks
// ---------------------------------------------------------------------------

TEST(ChallengeTicks, OneOutstandingReportPerParticipantAndCompletionByAllOrAfter45Seconds) {
  Table t(1, 2, 2);
  t.start_playing();
  t.send(0, protocol::ReachedTick{7});
  // Each participant may have only one tick report outstanding; a report of tick 8 while tick 7
  // waits is dropped rather than queued.
  t.send(0, protocol::ReachedTick{8});  // tick 7 still outstanding: ignored
  EXPECT_EQ(t.playing().ticks.size(), 1u);
  EXPECT_TRUE(t.tags(0).empty());

  // Once every participant has reported tick 7, TickComplete goes to all of them and the entry is
  // removed.
  t.send(1, protocol::ReachedTick{7});
  EXPECT_TRUE(t.playing().ticks.empty());
  for (std::size_t i = 0; i < 2; ++i) {
    auto ticks = t.take<protocol::TickComplete>(i);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].tick, 7u);
  }

  // Tick 8 is reported again now that 7 is done; the other never reports it.
  t.send(0, protocol::ReachedTick{8});
  // Tick 8 has waited 44.95 s for the other participant and is still outstanding. Another report
  // of 9 from the same reporter is still ignored, and the tick completes only when its 45 s
  // deadline is reached.
  t.h.advance(44'950ms, 250ms);
  EXPECT_TRUE(t.take<protocol::TickComplete>(1).empty());
  t.send(0, protocol::ReachedTick{9});  // still outstanding on 8: ignored
  t.h.advance(50ms);
  auto late = t.take<protocol::TickComplete>(1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].tick, 8u);
  EXPECT_TRUE(t.playing().ticks.empty());
}

TEST(ChallengeTicks, ExpireTogetherInAscendingOrderAndALeaverNoLongerHoldsThemBack) {
  Table t(1, 3, 3);
  t.start_playing();
  // Both ticks are first reported at the same moment, so their deadlines fall together. They
  // complete in ascending order, 10 before 20, whatever order the reports came in.
  t.send(0, protocol::ReachedTick{20});
  t.send(1, protocol::ReachedTick{10});
  t.h.advance(44'950ms, 250ms);
  EXPECT_TRUE(t.tags(2).empty());
  t.h.advance(50ms);
  EXPECT_EQ(t.take<protocol::TickComplete>(2), (std::vector<protocol::TickComplete>{{10}, {20}}));

  t.send(2, protocol::ReachedTick{30});
  t.send(0, protocol::ReachedTick{30});
  EXPECT_TRUE(t.tags(2).empty());
  // Member 1's leave removes the last participant missing tick 30, so the tick completes right
  // after the LeftChallenge instead of waiting for its deadline.
  t.send(1, protocol::LeaveChallenge{});  // the last one missing tick 30
  EXPECT_EQ(t.tags(2), (std::vector<std::uint8_t>{left_challenge, tick_complete}));
  EXPECT_EQ(t.take<protocol::TickComplete>(2), (std::vector<protocol::TickComplete>{{30}}));
}

// ---------------------------------------------------------------------------
// Playing: finishing and results
// ---------------------------------------------------------------------------

TEST(ChallengeFinishing, BegunBySixtySecondsAfterTheFirstFinishedThenSixtyMoreForResults) {
  Table t(1, 3, 3);
  t.start_playing();
  const std::uint32_t number = t.game().challenge_number;
  // The first Finished opens a 60 s window before finishing begins.
  t.send(0, protocol::Finished{});
  t.h.advance(10s, 250ms);
  // A later Finished leaves the window where it is: at 10 s plus 49.95 s nothing has happened, and
  // finishing begins only when 60 s from the first Finished is reached.
  t.send(1, protocol::Finished{});  // does not move the window
  t.h.advance(49'950ms, 250ms);
  EXPECT_TRUE(t.tags(2).empty());
  t.h.advance(50ms);
  EXPECT_EQ(t.tags(2), (std::vector<std::uint8_t>{round_finishing}));
  EXPECT_TRUE(t.playing().finishing);
  t.clear();

  // Results arrive during finishing, which lasts another 60 s unless every participant has
  // submitted. A second result from the same player overwrites its first, so member 1 is reported
  // with score 25.
  t.send(0, protocol::SubmitResult{result(10)});
  t.send(1, protocol::SubmitResult{result(20)});
  t.send(1, protocol::SubmitResult{result(25)});  // replaces the earlier one
  t.h.advance(59'950ms, 250ms);
  EXPECT_TRUE(t.tags(2).empty());
  t.h.advance(50ms);
  EXPECT_EQ(t.tags(2), (std::vector<std::uint8_t>{challenge_results, results_follow_up}));
  EXPECT_TRUE(t.h.logged(t.prefix() + ": results"));
  auto results = t.take<protocol::ChallengeResults>(0);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].stats.size(), 3u);
  // Results list every participant in slot order; one who sent nothing appears with an all-zero
  // GameResult rather than being left out.
  EXPECT_EQ(results[0].stats[0], (protocol::PlayerStats{t.user(0), result(10), 0, 0.0f, -1, 0}));
  EXPECT_EQ(results[0].stats[1], (protocol::PlayerStats{t.user(1), result(25), 0, 0.0f, -1, 0}));
  EXPECT_EQ(results[0].stats[2], (protocol::PlayerStats{t.user(2), protocol::GameResult{}, 0, 0.0f, -1, 0}));
  EXPECT_EQ(results[0].stats[2].result, (protocol::GameResult{0.0f, 0, 0, 0, false}));
  EXPECT_EQ(t.one<protocol::ResultsFollowUp>(0), (protocol::ResultsFollowUp{4, 4}));
  ASSERT_TRUE(t.game().phase.is<core::GamePhase::Results>());
  t.clear();

  // 4 s of results, 5 s of intermission, then the lobby.
  t.h.advance(3950ms);
  EXPECT_TRUE(t.tags(0).empty());
  t.h.advance(50ms);
  EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{results_closed}));
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Intermission>());
  t.clear();
  t.h.advance(4950ms);
  EXPECT_TRUE(t.tags(0).empty());
  t.h.advance(50ms);
  EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{attributes_changed, challenge_state}));
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
  EXPECT_EQ(t.one<ChallengeState>(0), (ChallengeState{0, 0, number, {}, 0}));
  EXPECT_EQ(t.one<protocol::AttributesChanged>(0).attributes, t.game().attributes);
}

TEST(ChallengeFinishing, ResultsWaitForFinishingAndThenFollowInOnePassInTheFixedOrder) {
  Table t(1, 2, 2);
  t.start_playing();
  // Results sent before finishing has begun are held, and nothing is sent until then.
  t.send(0, protocol::SubmitResult{result(1)});
  t.send(1, protocol::SubmitResult{result(2)});
  EXPECT_TRUE(t.tags(0).empty());
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Playing>());

  // A Finished at t0 and a lone tick report at t0 + 15 s: the finishing
  // window and the tick's deadline both end at t0 + 60 s.
  t.send(0, protocol::Finished{});
  t.h.advance(15s, 250ms);
  t.send(1, protocol::ReachedTick{3});
  t.h.advance(44'950ms, 250ms);
  EXPECT_TRUE(t.tags(0).empty());
  t.h.advance(50ms);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(t.tags(i),
              (std::vector<std::uint8_t>{tick_complete, round_finishing, challenge_results, results_follow_up}));
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Results>());
}

TEST(ChallengeFinishing, EveryoneFinishingBeginsItAtOnce) {
  Table t(0, 1, 1);
  t.start_playing();
  // When every participant has finished, the window is skipped and finishing begins at once. A
  // result from each participant then brings the results without waiting 60 s.
  t.send(0, protocol::Finished{});
  EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{round_finishing}));
  t.clear();
  t.send(0, protocol::SubmitResult{result(5)});
  EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{challenge_results, results_follow_up}));
}

TEST(ChallengePlaying, EndsWhenEveryParticipantLeaves) {
  // Member 2 is outside the world, so only the host and member 1 take part, and member 2 watches
  // the end from the lobby.
  Table t(1, 3, 2);
  t.start_playing();
  const std::uint32_t number = t.game().challenge_number;
  // After one of two participants leaves, play goes on. Once member 1 leaves the game itself, no
  // participant is left and the challenge ends back in the lobby.
  t.send(0, protocol::LeaveChallenge{});
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Playing>());
  t.send(1, protocol::LeaveGame{});
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
  EXPECT_TRUE(t.h.logged(t.prefix() + ": challenge " + std::to_string(number) + " ended, every participant left it"));
  auto states = t.take<ChallengeState>(2);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], (ChallengeState{0, 0, number, {}, 0}));
}

// ---------------------------------------------------------------------------
// Wait reports
// ---------------------------------------------------------------------------

TEST(ChallengeWaits, TwoFreshReportsOnTheSameTickTakeTheTargetOut) {
  Table t(5, 3, 3);
  t.start_playing();
  // A single report of waiting is not enough to take a player out; nothing is sent.
  t.send(0, protocol::WaitingOn{t.user(2), 40});
  EXPECT_TRUE(t.tags(0).empty());
  // A second report from another participant, about the same target at the same tick and within 3
  // s of the first, removes the target from the challenge. Every member is told, the waits are
  // cleared, and the target stays a member of the game.
  t.send(1, protocol::WaitingOn{t.user(2), 40});
  EXPECT_TRUE(t.h.logged("Cid left game " + std::to_string(t.id) +
                         "'s challenge: every other player's round waited on their facts at tick 40"));
  for (std::size_t i = 0; i < 3; ++i) {
    auto left = t.take<protocol::LeftChallenge>(i);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].user_id, t.user(2));
  }
  EXPECT_EQ(t.playing().participants, (std::vector<std::uint64_t>{t.user(0), t.user(1)}));
  EXPECT_TRUE(t.playing().waits.empty());
  EXPECT_TRUE(t.game().member(t.user(2)));  // still a member of the game
}

// Each case breaks one condition: a stale first report, a different tick, a different target, the
// target reporting on itself, a single reporter repeating itself, or a type other than 5. In every
// case no one is taken out.
TEST(ChallengeWaits, ReportsThatDoNotCount) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::size_t players;
    // Each report: (reporter, target, tick, time to wait before it).
    struct Report {
      std::size_t from, target;
      std::uint32_t tick;
      std::chrono::milliseconds before;
    };
    std::vector<Report> reports;
  } cases[] = {
      {"the first report is 4 s old", 5, 3, {{0, 2, 40, 0ms}, {1, 2, 40, 4s}}},
      {"another tick", 5, 3, {{0, 2, 40, 0ms}, {1, 2, 41, 0ms}}},
      {"another target", 5, 3, {{0, 2, 40, 0ms}, {1, 0, 40, 0ms}}},
      {"the target reports on itself", 5, 3, {{0, 2, 40, 0ms}, {2, 2, 40, 0ms}}},
      {"two participants", 5, 2, {{0, 1, 40, 0ms}, {0, 1, 40, 1s}}},
      {"a challenge of another type", 1, 3, {{0, 2, 40, 0ms}, {1, 2, 40, 0ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t(c.type, c.players, c.players);
    t.start_playing();
    for (const auto& r : c.reports) {
      // Time moves only for reports that need a delay, so reports with zero delay arrive at the
      // same instant.
      if (r.before.count() > 0) t.h.advance(r.before, 250ms);
      t.send(r.from, protocol::WaitingOn{t.user(r.target), r.tick});
    }
    EXPECT_EQ(t.playing().participants.size(), c.players);
    EXPECT_TRUE(t.take<protocol::LeftChallenge>(0).empty());
  }
}

// At 4 s the first report is stale and member 1's report stands alone. When member 0 repeats its
// report, both are fresh, and the target is removed.
TEST(ChallengeWaits, AReportRenewedWithinThreeSecondsCounts) {
  Table t(5, 3, 3);
  t.start_playing();
  t.send(0, protocol::WaitingOn{t.user(2), 40});
  t.h.advance(4s, 250ms);
  t.send(1, protocol::WaitingOn{t.user(2), 40});
  EXPECT_EQ(t.playing().participants.size(), 3u);
  t.send(0, protocol::WaitingOn{t.user(2), 40});
  EXPECT_EQ(t.playing().participants, (std::vector<std::uint64_t>{t.user(0), t.user(1)}));
}

// The 3 s limit is inclusive: a report exactly 3 s old still pairs with a new one.
TEST(ChallengeWaits, AReportExactlyThreeSecondsOldStillCounts) {
  Table t(5, 3, 3);
  t.start_playing();
  t.send(0, protocol::WaitingOn{t.user(2), 40});
  t.h.advance(3s, 250ms);
  t.send(1, protocol::WaitingOn{t.user(2), 40});
  EXPECT_EQ(t.playing().participants, (std::vector<std::uint64_t>{t.user(0), t.user(1)}));
}

// ---------------------------------------------------------------------------
// Activities
// ---------------------------------------------------------------------------

protocol::Activity propose(std::uint64_t activity) { return {protocol::ProposalKind::Propose, activity}; }
// An acceptance names the activity it accepts, which lets the core ignore an acceptance of a
// different activity.
protocol::Activity accept(std::uint64_t activity) { return {protocol::ProposalKind::Accept, activity}; }

TEST(ChallengeActivities, AProposalLaunchesOnceTheOtherAccepts) {
  Table t(8, 2, 2);
  const std::string name(core::stats::challenge_name(activity_id));
  ASSERT_NE(name, "Unknown");
  const std::uint32_t before = t.game().challenge_number;
  t.send(0, propose(activity_id));
  EXPECT_TRUE(t.h.logged("Ann proposed the activity " + name + " in game " + std::to_string(t.id)));
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(t.take<ActivityUpdate>(i), (std::vector<ActivityUpdate>{{2, activity_id, t.user(0), 15000}}));
  ASSERT_TRUE(t.game().proposal);
  // The proposer's own proposal counts as its acceptance.
  EXPECT_EQ(t.game().proposal->accepted, (std::set<std::uint64_t>{t.user(0)}));

  // A repeated acceptance, and an acceptance naming another activity, are both dropped without any
  // message.
  t.send(0, accept(activity_id));  // the proposer has accepted already
  EXPECT_TRUE(t.tags(1).empty());
  t.send(1, accept(other_challenge));  // another activity
  EXPECT_TRUE(t.tags(1).empty());

  // The last voter's acceptance is broadcast as kind 1 naming the accepter, and the activity
  // starts loading at once. Its ChallengeState carries the activity id, the number rises by one
  // and the proposal is cleared.
  t.send(1, accept(activity_id));
  EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{activity_update, challenge_state}));
  EXPECT_EQ(t.take<ActivityUpdate>(0), (std::vector<ActivityUpdate>{{1, activity_id, t.user(1), 0}}));
  auto states = t.take<ChallengeState>(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].stage, ChallengeState::loading);
  EXPECT_EQ(states[0].challenge_number, before + 1);
  EXPECT_EQ(states[0].slots, packed({t.user(0), t.user(1)}));
  EXPECT_EQ(states[0].activity, activity_id);
  EXPECT_TRUE(t.h.logged(t.prefix() + ": the activity " + name + " loading (" + std::to_string(before + 1) + ")"));
  EXPECT_FALSE(t.game().proposal);
  EXPECT_EQ(t.game().current_activity, activity_id);
  t.clear();

  // The activity's ChallengeState carries it when play starts; back in the
  // lobby it is gone.
  t.send(0, protocol::Loaded{});
  t.send(1, protocol::Loaded{});
  states = t.take<ChallengeState>(0);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].stage, ChallengeState::started);
  EXPECT_EQ(states[0].activity, activity_id);
  t.clear();
  // Moving on to the next challenge ends the activity: current_activity is cleared and the lobby
  // state carries activity 0.
  t.send(0, protocol::SetNextChallenge{t.game().attributes});
  EXPECT_FALSE(t.game().current_activity);
  EXPECT_EQ(t.one<ChallengeState>(1).activity, 0u);
}

TEST(ChallengeActivities, AMemberOutsideTheWorldGetsFiveSecondsOfGraceThenIsLeftOut) {
  Table t(8, 3, 2);
  t.send(0, propose(activity_id));
  // The voters are the members in the world when the proposal is made, so member 2 outside the
  // world is not one of them.
  EXPECT_EQ(t.game().proposal->voters, (std::set<std::uint64_t>{t.user(0), t.user(1)}));
  // All voters have accepted at 1 s, but member 2 is still in the game outside the world. The
  // launch waits a 5 s grace that ends at 6 s; 50 ms before that nothing has changed.
  t.h.advance(1s);
  t.send(1, accept(activity_id));
  t.clear();
  t.h.advance(4950ms);
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
  EXPECT_TRUE(t.tags(2).empty());
  t.h.advance(50ms);
  const auto* loading = t.game().phase.get<core::GamePhase::Loading>();
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->participants, (std::vector<std::uint64_t>{t.user(0), t.user(1)}));
  // The member left out gets the loading state followed by a kind 4 update, launched without you,
  // with empty fields. The participants hear only the state.
  EXPECT_EQ(t.tags(2), (std::vector<std::uint8_t>{challenge_state, activity_update}));
  EXPECT_EQ(t.take<ActivityUpdate>(2), (std::vector<ActivityUpdate>{{4, activity_id, 0, 0}}));
  EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{challenge_state}));
}

TEST(ChallengeActivities, AMemberEnteringTheWorldDuringTheGraceJoinsTheActivity) {
  Table t(8, 3, 2);
  t.send(0, propose(activity_id));
  t.send(1, accept(activity_id));
  t.h.advance(2s);
  // Entering the world 2 s into the grace is enough, and at the next update member 2 is made a
  // participant instead of being left out.
  t.game().member(t.user(2))->in_world = true;
  t.h.advance(50ms);
  const auto* loading = t.game().phase.get<core::GamePhase::Loading>();
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->participants, (std::vector<std::uint64_t>{t.user(0), t.user(1), t.user(2)}));
  const auto updates = t.take<ActivityUpdate>(2);
  ASSERT_FALSE(updates.empty());  // proposed and accepted, but never launched without it
  for (const auto& u : updates) EXPECT_NE(u.kind, ActivityUpdate::launched_without_you);
}

TEST(ChallengeActivities, AnAcceptanceDoesNotOutliveItsMembership) {
  Table t(8, 3, 3);
  t.send(0, propose(activity_id));
  t.send(1, accept(activity_id));
  // Leaving the game erases member 1's acceptance. After rejoining it is back in the game but not
  // yet in the world.
  t.send(1, protocol::LeaveGame{});
  t.send(1, protocol::JoinLobby{t.id});  // back, but not yet in the world
  t.send(2, accept(activity_id));
  // 6 s on, nothing has launched and the acceptances are only the host's and member 2's, because
  // member 1 is still awaited.
  t.h.advance(6s, 250ms);
  ASSERT_TRUE(t.game().proposal);
  EXPECT_EQ(t.game().proposal->accepted, (std::set<std::uint64_t>{t.user(0), t.user(2)}));

  // Member 1's fresh acceptance completes the vote. Being outside the world, it is left out when
  // the 5 s grace ends and is told so with kind 4.
  t.send(1, accept(activity_id));
  t.clear();
  t.h.advance(5s, 250ms);
  const auto* loading = t.game().phase.get<core::GamePhase::Loading>();
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->participants, (std::vector<std::uint64_t>{t.user(0), t.user(2)}));
  EXPECT_EQ(t.take<ActivityUpdate>(1), (std::vector<ActivityUpdate>{{4, activity_id, 0, 0}}));
}

TEST(ChallengeActivities, CancelledByTheDeadlineOrWhenTheProposerIsGoneOrAlone) {
  struct Case {
    const char* what;
    std::size_t players;
    // The hook runs right after the proposal has been broadcast and the inboxes cleared.
    std::function<void(Table&)> then;  // what happens after the proposal
    bool at_once;                      // cancelled without waiting for the deadline
    std::size_t watcher;               // a member who stays and hears of it
  } cases[] = {
      {"nobody accepts in 15 s", 2, [](Table&) {}, false, 1},
      {"the proposer leaves the game", 3, [](Table& t) { t.send(0, protocol::LeaveGame{}); }, true, 2},
      {"the other in-world member leaves", 2, [](Table& t) { t.send(1, protocol::LeaveGame{}); }, true, 0},
      {"the proposer drops out of the world", 3,
       [](Table& t) {
         // The member is changed directly, and the 50 ms advance gives the core an update in which
         // to notice the change.
         t.game().member(t.user(0))->in_world = false;
         t.h.advance(50ms);
       },
       true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t(8, c.players, c.players);
    const std::string line =
        t.prefix() + ": the activity " + std::string(core::stats::challenge_name(activity_id)) + " was not accepted";
    t.send(0, propose(activity_id));
    t.clear();
    c.then(t);
    if (!c.at_once) {
      t.h.advance(14'950ms, 250ms);
      EXPECT_TRUE(t.game().proposal);
      EXPECT_FALSE(t.h.logged(line));
      t.h.advance(50ms);
    }
    EXPECT_FALSE(t.game().proposal);
    EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
    EXPECT_TRUE(t.h.logged(line));
    // A cancellation reaches a member who stays as a kind 3 update carrying only the activity id.
    EXPECT_EQ(t.take<ActivityUpdate>(c.watcher), (std::vector<ActivityUpdate>{{3, activity_id, 0, 0}}));
  }
}

// Each refused proposal is answered with kind 3 to the proposer alone. The cases are: a game whose
// type is not 8, activity 0, a proposer with no one else in the world, and a proposer outside the
// world.
TEST(ChallengeActivities, ProposalsThatAreNotAllowedAnswerTheSenderAlone) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::size_t players, in_world;
    std::size_t proposer;
    std::uint64_t activity;
  } cases[] = {
      {"a game with a challenge", 1, 2, 2, 0, activity_id},
      {"activity 0", 8, 2, 2, 0, 0},
      {"the only member in the world", 8, 2, 1, 0, activity_id},
      {"a proposer outside the world", 8, 3, 2, 2, activity_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t(c.type, c.players, c.in_world);
    t.send(c.proposer, propose(c.activity));
    EXPECT_FALSE(t.game().proposal);
    for (std::size_t i = 0; i < c.players; ++i) {
      if (i == c.proposer) {
        EXPECT_EQ(t.take<ActivityUpdate>(i), (std::vector<ActivityUpdate>{{3, c.activity, 0, 0}}));
      } else {
        EXPECT_TRUE(t.tags(i).empty());
      }
    }
  }

  // During a pending challenge change, and while another proposal waits
  // (which is ignored without an answer).
  Table t(8, 2, 2);
  t.send(0, protocol::ChangeChallenge{8, other_challenge});
  t.clear();
  // While the challenge change is pending, a proposal is refused. Once the change is applied 2 s
  // later, the same proposal is accepted.
  t.send(1, propose(activity_id));
  EXPECT_EQ(t.take<ActivityUpdate>(1), (std::vector<ActivityUpdate>{{3, activity_id, 0, 0}}));
  t.h.advance(2s);
  t.send(1, propose(activity_id));
  ASSERT_TRUE(t.game().proposal);
  t.clear();
  // A second proposal while one is open gets no answer at all and leaves the first proposal in
  // place.
  t.send(0, propose(other_challenge));
  EXPECT_TRUE(t.tags(0).empty());
  EXPECT_EQ(t.game().proposal->activity, activity_id);
}

TEST(ChallengeActivities, AJoinerDuringAProposalHearsOfItAndMayAccept) {
  Table t(8, 3, 2);
  // The third member leaves and comes back while the vote runs.
  t.send(2, protocol::LeaveGame{});
  t.send(0, propose(activity_id));
  t.h.advance(5s);
  t.clear();
  // A member who rejoins during the vote is sent the open proposal, with the 10000 ms that remain
  // of the 15 s after 5 s.
  t.send(2, protocol::JoinLobby{t.id});
  auto updates = t.take<ActivityUpdate>(2);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (ActivityUpdate{2, activity_id, t.user(0), 10000}));
  // Not a voter: its acceptance is announced but the vote still needs Bob.
  t.send(2, accept(activity_id));
  EXPECT_EQ(t.take<ActivityUpdate>(0), (std::vector<ActivityUpdate>{{1, activity_id, t.user(2), 0}}));
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
}

// ---------------------------------------------------------------------------
// Next challenge and challenge numbers
// ---------------------------------------------------------------------------

TEST(ChallengeNext, EndsTheRunningChallengeAndTakesTheIdOnlyForTheSameType) {
  // Both cases keep the running type 1. The requested id is taken only when the requested type
  // matches it, and is_private is never taken from the request.
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint64_t expected_id;
  } cases[] = {
      {"another type", 0, challenge},
      {"the same type", 1, other_challenge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t(1, 2, 2);
    t.start_playing();
    protocol::GameAttributes next = t.game().attributes;
    next.challenge_type = c.type;
    next.challenge_id = other_challenge;
    next.is_private = true;  // never taken from the request
    t.send(0, protocol::SetNextChallenge{next});
    EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
    EXPECT_EQ(t.game().attributes.challenge_type, 1);
    EXPECT_EQ(t.game().attributes.challenge_id, c.expected_id);
    EXPECT_FALSE(t.game().attributes.is_private);
    EXPECT_EQ(t.tags(1), (std::vector<std::uint8_t>{attributes_changed, challenge_state}));
    EXPECT_EQ(t.one<protocol::AttributesChanged>(1).attributes, t.game().attributes);
    EXPECT_EQ(t.one<ChallengeState>(1), (ChallengeState{0, 0, t.game().challenge_number, {}, 0}));
  }
}

TEST(ChallengeNext, EndsResultsAndIntermissionEarlyAndTheirDeadlinesDieWithThem) {
  // A wait of 0 ms leaves the game in its results, and 4000 ms reaches the intermission; in both
  // the request ends the phase at once.
  for (const auto wait : {0ms, 4000ms}) {  // in the results, in the intermission
    SCOPED_TRACE(wait.count());
    Table t(0, 1, 1);
    t.start_playing();
    t.send(0, protocol::Finished{});
    t.send(0, protocol::SubmitResult{result(1)});
    t.h.advance(wait);
    EXPECT_EQ(t.game().phase.code(), 3);
    t.clear();
    t.send(0, protocol::SetNextChallenge{t.game().attributes});
    EXPECT_TRUE(t.game().phase.is<core::GamePhase::Lobby>());
    EXPECT_EQ(t.tags(0), (std::vector<std::uint8_t>{attributes_changed, challenge_state}));
    t.clear();
    // 10 s covers what remained of both the 4 s results and the 5 s intermission. Their deadlines
    // must send nothing once the game has returned to the lobby.
    t.h.advance(10s, 250ms);
    EXPECT_TRUE(t.tags(0).empty());
  }
}

// Asking for the next challenge in the lobby or while loading is ignored: no one hears of it, the
// phase stays, and the challenge id is unchanged.
TEST(ChallengeNext, DoesNothingInTheLobbyOrWhileLoading) {
  Table t(1, 2, 2);
  protocol::GameAttributes next = t.game().attributes;
  next.challenge_id = other_challenge;
  t.send(0, protocol::SetNextChallenge{next});
  EXPECT_TRUE(t.tags(1).empty());
  t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
  t.clear();
  t.send(0, protocol::SetNextChallenge{next});
  EXPECT_TRUE(t.tags(1).empty());
  EXPECT_TRUE(t.game().phase.is<core::GamePhase::Loading>());
  EXPECT_EQ(t.game().attributes.challenge_id, challenge);
}

TEST(ChallengeNumbers, RiseByOnePerStartAndRepeatInTheMatchingStartedAndLobbyStates) {
  Table t(0, 1, 1);
  const std::uint32_t first = t.game().challenge_number;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> seen;
  auto collect = [&] {
    for (const auto& s : t.take<ChallengeState>(0)) seen.emplace_back(s.stage, s.challenge_number);
  };
  // Each round runs start, load, finish and result, and every state of a round carries the number
  // its start set.
  for (int round = 0; round < 2; ++round) {
    t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
    t.send(0, protocol::Loaded{});
    t.send(0, protocol::Finished{});
    t.send(0, protocol::SubmitResult{result(1)});
    // 9 s covers the 4 s of results and the 5 s of intermission, so the round ends in the lobby.
    t.h.advance(9s, 250ms);  // results and intermission
    collect();
  }
  t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
  // No one loads, so the 90 s deadline cancels the third start. It yields two states, where a
  // completed round yields three.
  t.h.advance(90s, 500ms);  // nobody loads: cancelled
  collect();
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> expected = {
      {1, first + 1}, {2, first + 1}, {0, first + 1}, {1, first + 2},
      {2, first + 2}, {0, first + 2}, {1, first + 3}, {0, first + 3},
  };
  EXPECT_EQ(seen, expected);
}

TEST(ChallengeNumbers, WrapAround) {
  Table t(0, 1, 1);
  // The number is set to the largest 32-bit value; the next start must wrap it around to 0 rather
  // than stop there.
  t.game().challenge_number = 0xFFFFFFFFu;
  t.send(0, protocol::HostCommand{protocol::HostCommand::start, 0});
  EXPECT_EQ(t.one<ChallengeState>(0).challenge_number, 0u);
}

}  // namespace
}  // namespace tarvo2
