// Message dispatch in the core: rate limits, sign-in, delivery rules, host
// checks, skaters, kicks, privacy, challenge changes, chat and relays.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "ascii.hpp"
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
namespace fs = std::filesystem;

// A word list holding "bad", in a file of its own.
// Ann hosts a game that Bob has joined; both in the world (their skaters are
// set and acknowledged), inboxes empty.
struct TwoInAGame {
  CoreHarness h;
  Peer& ann = h.player("Ann", address_v4(1, 1));
  Peer& bob = h.player("Bob", address_v4(2, 1));
  std::uint32_t game = 0;

  // Ann's custom game is made with challenge 42, which later checks rely on. Members are marked in
  // the world directly so that chat, skaters and relays reach them at once. The inboxes are
  // cleared last, so each check sees only its own traffic.
  TwoInAGame() {
    h.send(ann, harness::custom_game(42, true));
    game = *CoreAccess::game_of(h.core, ann.client.id);
    h.send(bob, protocol::JoinLobby{game});
    for (auto& m : h.games().find(game)->members) m.in_world = true;
    ann.client.inbox.clear();
    bob.client.inbox.clear();
  }
  // This dereferences the optional user id, so it relies on the player having signed in; the
  // constructor's joins assume the same.
  std::uint64_t ann_id() const { return *ann.client.user_id; }
  std::uint64_t bob_id() const { return *bob.client.user_id; }
};

// The bucket starts full at 600 and is created 5 s before the first take. At 240 a second, 5 s
// would refill 1200, so passing 600 at t0 shows the level is capped at 600. Half a second later
// 240 × 0.5 = 120 tokens have returned, so 120 of the 121 takes pass.
TEST(Dispatch, TheReliableBudgetAllows600AtOnceThen240ASecond) {
  core::TokenBucket bucket = core::TokenBucket::full(600.0f, core::Instant{});
  const core::Instant t0 = core::Instant{} + 5s;
  int passed = 0;
  for (int i = 0; i < 601; ++i) passed += bucket.take(240.0f, 600.0f, t0);
  EXPECT_EQ(passed, 600);
  passed = 0;
  for (int i = 0; i < 121; ++i) passed += bucket.take(240.0f, 600.0f, t0 + 500ms);
  EXPECT_EQ(passed, 120);

  CoreHarness h;
  auto& p = h.connect(address_v4(1, 1));
  // The sign-in counts against the same budget as the keep-alives, so it and 599 of them make
  // exactly 600 reliable messages, all accepted.
  p.client.send(protocol::SignIn{"Ann", "1.0"});
  for (int i = 0; i < 599; ++i) p.client.send(protocol::KeepAlive{});
  // settle delivers the queued messages in order before anything is inspected.
  h.settle();
  ASSERT_TRUE(h.connections().contains(p.client.id));
  EXPECT_TRUE(h.connections().all().at(p.client.id).user);
  // This 601st reliable message within the same instant finds the bucket empty. The connection is
  // closed with reason 10 and removed from the table.
  h.send(p, protocol::KeepAlive{});
  EXPECT_TRUE(h.logged("connection 1 sent reliable messages faster than the game does: dropped"));
  EXPECT_EQ(p.client.disconnect_reason, 10);
  EXPECT_TRUE(h.connections().empty());
}

TEST(Dispatch, AnythingButAReliableSignInBeforeSigningInDrops) {
  struct Case {
    const char* what;
    protocol::ClientMessage message;
    bool reliable;
  };
  // Each case names a message the core refuses before sign-in. A keep-alive is refused, a reliable
  // non-sign-in message is refused, and even a sign-in is refused when it is sent unreliably.
  const Case cases[] = {
      {"KeepAlive", protocol::KeepAlive{}, false},
      {"reliable ListLobbies", protocol::ListLobbies{}, true},
      {"unreliable SignIn", protocol::SignIn{"Ann", "1.0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh harness per case keeps the connection id at 1, which the expected log line spells
    // out.
    CoreHarness h;
    auto& p = h.connect(address_v4(1, 1));
    h.send(p, c.message, c.reliable);
    EXPECT_TRUE(h.logged("connection 1 sent something before signing in: dropped"));
    EXPECT_EQ(p.client.disconnect_reason, 8);
  }
}

TEST(Dispatch, SignInChecksTheNicknameThenTheWordList) {
  const core::words::WordList listed = core::words::WordList::from_text("bad\n");
  struct Case {
    std::string nickname;
    const char* log;  // absent: signed in
  };
  // " Ann" is 4 bytes with its leading space and "___" is 3. "B4d Guy" is caught by the list entry
  // "bad", so the word check does not need a literal match.
  const Case cases[] = {
      {"Ann", nullptr},
      {" Ann", "connection 1 signed in with a nickname the game cannot make (4 bytes): dropped"},
      {"___", "connection 1 signed in with a nickname the game cannot make (3 bytes): dropped"},
      {"B4d Guy", "connection 1 signed in as B4d Guy, which holds a listed word: dropped"},
      // Invalid and holding a word: only the first check speaks.
      {"bad!", "connection 1 signed in with a nickname the game cannot make (4 bytes): dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nickname);
    CoreHarness h;
    h.core.set_words(listed);
    auto& p = h.connect(address_v4(1, 1));
    h.send(p, protocol::SignIn{c.nickname, "1.0"});
    // On a refusal the closing line comes last in the log and the reason just before it, so the
    // order of the two log entries is checked as well.
    if (c.log) {
      EXPECT_EQ(h.log().back(), "connection 1 closed (reason 7)");
      EXPECT_EQ(h.log()[h.log().size() - 2], c.log);
      EXPECT_EQ(p.client.disconnect_reason, 7);
    } else {
      ASSERT_TRUE(p.client.user_id);
      EXPECT_NE(*p.client.user_id, 0u);
      // The user id appears in the log as text::hex16 of its value.
      EXPECT_TRUE(h.logged("connection 1 signed in as Ann (" + text::hex16(*p.client.user_id) + ")"));
    }
  }
}

// Two sign-ins with the same nickname must get different ids, so the id cannot come from the name
// alone.
TEST(Dispatch, TwoPlayersOfOneNameGetDifferentIds) {
  CoreHarness h;
  auto& a = h.player("Ann", address_v4(1, 1));
  auto& b = h.player("Ann", address_v4(2, 1));
  ASSERT_TRUE(a.client.user_id && b.client.user_id);
  EXPECT_NE(*a.client.user_id, *b.client.user_id);
}

TEST(Dispatch, UserIdsFallBackToXorshiftWithoutASystemSource) {
  // The harness is seeded with 0x1234. The random source is made to fail, which forces the core
  // onto its own generator.
  CoreHarness h(0x1234);
  protocol::crypto::set_random_source([](std::span<std::uint8_t>) { return false; });
  // The expected id is one xorshift step from the seed, mirrored here through core::Random::step.
  std::uint64_t x = 0x1234;
  x = core::Random::step(x);
  // A connection with id 7 and all-zero session keys is inserted directly, skipping any handshake.
  // Its sign-in is then handled at once rather than through the client.
  CoreAccess::insert_connection(
      h.core, 7,
      core::Connection(7,
                       protocol::crypto::Session::from_keys(protocol::crypto::Role::server, protocol::crypto::Key{},
                                                            protocol::crypto::Key{}),
                       h.now, address_v4(1, 1), 1, protocol::codec::Bytes{}));
  CoreAccess::handle(h.core, 7, protocol::SignIn{"Ann", "1.0"}, true, h.now);
  // The draw after the id should be the high 32 bits of the following step. That shows the id used
  // exactly one step of the same generator.
  const std::uint32_t number = CoreAccess::random(h.core).next_u32();
  // The source is restored before any ASSERT can return early. This matters because
  // set_random_source is not scoped to this test.
  protocol::crypto::set_random_source(nullptr);
  ASSERT_TRUE(h.connections().all().at(7).user);
  EXPECT_EQ(h.connections().all().at(7).user->id, x);
  EXPECT_EQ(number, static_cast<std::uint32_t>(core::Random::step(x) >> 32));
}

TEST(Dispatch, FivePlayNowRequestsInOneSecondServeFour) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 1));
  p.client.inbox.clear();
  // Five requests in the same instant give codes 0, 0, 0, 0 and 1, so the fifth is refused with
  // code 1.
  for (int i = 0; i < 5; ++i) p.client.send(harness::custom_game(100 + i, true));
  h.settle();
  std::vector<std::uint8_t> codes;
  for (const auto& r : p.client.take<protocol::JoinResult>()) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{0, 0, 0, 0, 1}));
  // After one second a new request is served again. Ann's game then carries challenge 200, so the
  // accepted request moved her to a game made from it.
  h.advance(1s);
  h.send(p, harness::custom_game(200, true));
  EXPECT_EQ(p.client.take<protocol::JoinResult>(), (std::vector<protocol::JoinResult>{{0}}));
  EXPECT_EQ(h.games().find(*CoreAccess::game_of(h.core, p.client.id))->attributes.challenge_id, 200u);
}

TEST(Dispatch, MessagesByTheWrongDeliveryAreDroppedWithoutAWord) {
  TwoInAGame t;
  auto& h = t.h;
  // Ping is expected unreliably, while the other four are expected reliably. Each one sent the
  // other way is ignored without a reply, a log-free drop or a state change.
  h.send(t.ann, protocol::Ping{77}, true);
  h.send(t.ann, protocol::ListLobbies{}, false);
  h.send(t.ann, protocol::Chat{"hi"}, false);
  h.send(t.ann, protocol::JoinLobby{t.game}, false);
  h.send(t.ann, protocol::SetAvailableChallenges{{}}, false);
  EXPECT_TRUE(t.ann.client.inbox.empty());
  EXPECT_TRUE(t.bob.client.inbox.empty());
  // SetAvailableChallenges sent unreliably must leave the user's available_challenges unset.
  EXPECT_FALSE(h.connections().all().at(t.ann.client.id).user->available_challenges);

  // The same ping sent unreliably is answered with its stamp, and the connection survives the
  // earlier mismatches.
  h.send(t.ann, protocol::Ping{77}, false);
  const auto pongs = t.ann.client.take<protocol::Pong>();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].stamp, 77u);
  EXPECT_TRUE(h.connections().contains(t.ann.client.id));
}

TEST(Dispatch, HostOnlyRequestsFromANonHostDropItWhateverTheDelivery) {
  struct Case {
    const char* what;
    protocol::ClientMessage message;
    bool reliable;
    const char* action;
  };
  // Command codes 4, 1 and 3 are kick, start and privacy here. The unreliable kick shows that the
  // host check drops the sender even when the delivery is wrong.
  const Case cases[] = {
      {"unreliable kick", protocol::HostCommand{4, 1}, false, "kick a player"},
      {"start", protocol::HostCommand{1, 0}, true, "start the challenge"},
      {"privacy", protocol::HostCommand{3, 1}, true, "change the game's privacy"},
      {"next challenge", protocol::SetNextChallenge{}, true, "set the next challenge"},
      {"change", protocol::ChangeChallenge{1, 5}, true, "change the challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoInAGame t;
    t.h.send(t.bob, c.message, c.reliable);
    EXPECT_TRUE(t.h.logged("Bob asked to " + std::string(c.action) + " in game " + std::to_string(t.game) +
                           ", of which it is not the host: connection " + std::to_string(t.bob.client.id) +
                           " dropped"));
    // Every non-host request ends with disconnect reason 6.
    EXPECT_EQ(t.bob.client.disconnect_reason, 6);
  }
  // Other host commands are no host-only request: nothing happens.
  TwoInAGame t;
  // Command 200 is not one of the host-only kinds, so Bob stays connected.
  t.h.send(t.bob, protocol::HostCommand{200, 0});
  EXPECT_TRUE(t.h.connections().contains(t.bob.client.id));
}

TEST(Dispatch, KicksThatDoNothing) {
  TwoInAGame t;
  auto& h = t.h;
  // An unreliable kick, a kick of the host itself and a kick of an unknown id each leave both
  // members in place. None of them records an address or sends Bob anything.
  h.send(t.ann, protocol::HostCommand{protocol::HostCommand::kick, t.bob_id()}, false);  // unreliable
  h.send(t.ann, protocol::HostCommand{protocol::HostCommand::kick, t.ann_id()});         // itself
  h.send(t.ann, protocol::HostCommand{protocol::HostCommand::kick, 12345});              // nobody
  EXPECT_EQ(h.games().find(t.game)->members.size(), 2u);
  EXPECT_TRUE(h.games().find(t.game)->kicked_addresses.empty());
  EXPECT_TRUE(t.bob.client.inbox.empty());
}

TEST(Dispatch, AKickWithTheAddressUnknownStillRemovesTheMember) {
  TwoInAGame t;
  auto& h = t.h;
  // Bob's member is left behind by a connection that is gone.
  CoreAccess::erase_connection(h.core, t.bob.client.id);
  // The kick still removes him and tells Ann with PlayerLeft reason 4, but no address is added to
  // kicked_addresses.
  CoreAccess::kick(h.core, t.game, t.ann_id(), t.bob_id(), h.now);
  h.settle();
  EXPECT_EQ(h.games().find(t.game)->members.size(), 1u);
  EXPECT_TRUE(h.games().find(t.game)->kicked_addresses.empty());
  EXPECT_EQ(t.ann.client.take<protocol::PlayerLeft>(), (std::vector<protocol::PlayerLeft>{{t.bob_id(), 4}}));
}

TEST(Dispatch, SkaterChangesWithinTwoSecondsAreIgnored) {
  TwoInAGame t;
  auto& h = t.h;
  // Taking both players out of the world makes the first skater the one that brings Ann into it.
  for (auto& m : h.games().find(t.game)->members) m.in_world = false;
  h.games().find(t.game)->member(t.ann_id())->ack = protocol::frames::Ack{10, 0};

  // The first skater of a membership sends Ann an InWorld and marks her in the world.
  h.send(t.ann, protocol::SetSkater{{1}});
  EXPECT_EQ(t.ann.client.take<protocol::InWorld>().size(), 1u);  // first skater of the membership
  EXPECT_TRUE(h.games().find(t.game)->member(t.ann_id())->in_world);
  // The skater at 1.5 s falls within two seconds of the first and is dropped. The one at 2.0 s is
  // accepted, so Bob sees skaters 1 and 3 only.
  h.advance(1500ms);
  h.send(t.ann, protocol::SetSkater{{2}});
  h.advance(500ms);
  h.send(t.ann, protocol::SetSkater{{3}});
  std::vector<protocol::codec::Bytes> seen;
  for (const auto& s : t.bob.client.take<protocol::Skater>()) seen.push_back(*s.skater);
  EXPECT_EQ(seen, (std::vector<protocol::codec::Bytes>{{1}, {3}}));
  // Only one log line of the form "Ann changed skater" appears, and the sender never gets its own
  // skater back.
  EXPECT_EQ(h.count_logged("Ann changed skater in game " + std::to_string(t.game)), 1u);
  EXPECT_TRUE(t.ann.client.take<protocol::Skater>().empty());  // not to the sender
  EXPECT_TRUE(t.ann.client.take<protocol::InWorld>().empty());
}

TEST(Dispatch, PrivacyAndChallengeChanges) {
  TwoInAGame t;
  auto& h = t.h;
  // The game is marked matchmade so the check can show that going private clears that flag.
  h.games().find(t.game)->attributes.matchmade = true;
  // Privacy value 7 is taken as private. The following request for 1 changes nothing, so Bob gets
  // a single PrivacyChanged{true}.
  h.send(t.ann, protocol::HostCommand{protocol::HostCommand::privacy, 7});
  h.send(t.ann, protocol::HostCommand{protocol::HostCommand::privacy, 1});  // already private
  EXPECT_EQ(t.bob.client.take<protocol::PrivacyChanged>(), (std::vector<protocol::PrivacyChanged>{{true}}));
  EXPECT_TRUE(h.games().find(t.game)->attributes.is_private);
  EXPECT_FALSE(h.games().find(t.game)->attributes.matchmade);

  // The first change is announced to both players as ChallengeSelected{3, 10, 2000}. The 2000
  // matches the pending deadline of now + 2 s. The second change is ignored while the first is
  // pending.
  h.send(t.ann, protocol::ChangeChallenge{3, 10});
  h.send(t.ann, protocol::ChangeChallenge{4, 11});  // one is pending already
  const protocol::ChallengeSelected selected{3, 10, 2000};
  EXPECT_EQ(t.ann.client.take<protocol::ChallengeSelected>(), std::vector<protocol::ChallengeSelected>{selected});
  EXPECT_EQ(t.bob.client.take<protocol::ChallengeSelected>(), std::vector<protocol::ChallengeSelected>{selected});
  const core::Game& g = *h.games().find(t.game);
  ASSERT_TRUE(g.pending_challenge);
  EXPECT_EQ(g.pending_challenge->deadline, h.now + 2s);
  // Until the deadline the game reports challenge 10 as upcoming but keeps 42 as current.
  EXPECT_EQ(g.upcoming_attributes().challenge_id, 10u);
  EXPECT_EQ(g.attributes.challenge_id, 42u);
}

TEST(Dispatch, ChatFloodLimitAndTheWorld) {
  TwoInAGame t;
  auto& h = t.h;
  auto lines_to_bob = [&] { return t.bob.client.take<protocol::ChatLine>().size(); };
  for (int i = 0; i < 6; ++i) h.send(t.ann, protocol::Chat{"line " + std::to_string(i)});
  EXPECT_EQ(lines_to_bob(), 5u);
  EXPECT_TRUE(h.logged("chat in game " + std::to_string(t.game) + " from Ann: line 4"));
  EXPECT_FALSE(h.logged("chat in game " + std::to_string(t.game) + " from Ann: line 5"));
  // At 9.95 s after the burst a line is still refused, while at 10.0 s it passes. The window
  // therefore closes exactly ten seconds after the burst.
  h.advance(9950ms);
  h.send(t.ann, protocol::Chat{"still too soon"});
  EXPECT_EQ(lines_to_bob(), 0u);
  h.advance(50ms);
  h.send(t.ann, protocol::Chat{"now"});
  EXPECT_EQ(lines_to_bob(), 1u);
  // Ann sees her five accepted lines plus "now", which makes 6. Refused lines are not echoed back
  // to her.
  EXPECT_EQ(t.ann.client.take<protocol::ChatLine>().size(), 6u);  // the sender sees its own lines

  // Not in the world yet: ignored.
  h.games().find(t.game)->member(t.bob_id())->in_world = false;
  h.send(t.bob, protocol::Chat{"hello"});
  EXPECT_EQ(t.ann.client.take<protocol::ChatLine>().size(), 0u);
}

TEST(Dispatch, ChatThatCannotBeMadeDropsAndListedWordsAreHeldBack) {
  const core::words::WordList listed = core::words::WordList::from_text("bad\n");
  TwoInAGame t;
  auto& h = t.h;
  h.core.set_words(listed);
  // "b4d" matches the listed "bad". The line is held back from everyone, the sender included, and
  // only logged.
  h.send(t.ann, protocol::Chat{"a b4d day"});
  EXPECT_TRUE(h.logged("chat in game " + std::to_string(t.game) + " from Ann held back: it holds a listed word"));
  EXPECT_TRUE(t.ann.client.inbox.empty());
  EXPECT_TRUE(t.bob.client.inbox.empty());

  // "tab\there" is 3 + 1 + 4 = 8 bytes. The tab makes it a line the game cannot make, so Bob is
  // dropped with reason 9.
  h.send(t.bob, protocol::Chat{"tab\there"});
  EXPECT_TRUE(h.logged("Bob sent a chat line the game cannot make (8 bytes): connection " +
                       std::to_string(t.bob.client.id) + " dropped"));
  EXPECT_EQ(t.bob.client.disconnect_reason, 9);
}

TEST(Dispatch, ShadowbannedChatGoesToTheSenderAlone) {
  TwoInAGame t;
  auto& h = t.h;
  core::moderation::BanList shadowbans;
  // The ban list takes an address and a name. The line for Ann is inserted before the list is
  // handed to the core.
  ASSERT_TRUE(shadowbans.insert(protocol::IpAddress::v4(10, 0, 0, 1), "Ann"));
  h.core.set_bans(core::moderation::BanKind::chat_shadowbans, std::move(shadowbans));
  // Shadowbanned chat is echoed only to Ann, and it is logged with its text and a note that it
  // went to her alone.
  h.send(t.ann, protocol::Chat{"hello"});
  EXPECT_EQ(t.ann.client.take<protocol::ChatLine>(), (std::vector<protocol::ChatLine>{{t.ann_id(), "hello"}}));
  EXPECT_TRUE(t.bob.client.take<protocol::ChatLine>().empty());
  EXPECT_TRUE(
      h.logged("chat in game " + std::to_string(t.game) + " from Ann, chat-shadowbanned, to them alone: hello"));
  // The ban limits only what Ann sends, so Bob's line still reaches her.
  h.send(t.bob, protocol::Chat{"hi"});
  EXPECT_EQ(t.ann.client.take<protocol::ChatLine>().size(), 1u);
}

TEST(Dispatch, TheModerationViewHoldsTheLatest200ChatLinesNewestFirst) {
  TwoInAGame t;
  auto& h = t.h;
  const core::words::WordList listed = core::words::WordList::from_text("bad\n");
  h.core.set_words(listed);
  // Bob's "first" is kept. His listed line is held back, so it is neither relayed nor kept.
  h.send(t.bob, protocol::Chat{"first"});
  h.send(t.bob, protocol::Chat{"a bad line"});  // held back: passed on to no one, not kept
  core::moderation::BanList shadowbans;
  ASSERT_TRUE(shadowbans.insert(protocol::IpAddress::v4(10, 0, 0, 1), "Ann"));
  h.core.set_bans(core::moderation::BanKind::chat_shadowbans, std::move(shadowbans));
  // Five lines each ten seconds stay within the flood limit.
  const core::Instant start = h.now;
  // One line every 2 s is five lines per ten seconds, which stays within the flood limit.
  // CoreAccess::chat takes each time directly instead of advancing the harness.
  for (int i = 0; i < 204; ++i) {
    CoreAccess::chat(h.core, t.ann.client.id, t.game, t.ann_id(), "<i>" + std::to_string(i), start + i * 2s);
  }
  // The view is taken at start + 408 s. The newest line, number 203, was sent at start + 406 s, so
  // its age is 2 s, and it is flagged as shadowbanned.
  const core::Instant now = start + 204 * 2s;
  core::panel::View v = h.core.moderation_view(now);
  // There are 205 kept lines: Bob's and Ann's 204. The oldest five (Bob's "first" and Ann's 0 to
  // 3) fall out, leaving 203 down to 4.
  ASSERT_EQ(v.chat.size(), 200u);
  EXPECT_EQ(v.chat.front(), (core::panel::ChatLine{2s, t.game, "Ann", "<i>203", true}));
  EXPECT_EQ(v.chat.back().text, "<i>4");  // Bob's line and Ann's first four are gone
  for (std::size_t k = 0; k < v.chat.size(); ++k) ASSERT_EQ(v.chat[k].text, "<i>" + std::to_string(203 - k));

  // Player rows are in the order Ann, Bob. newest_chat is the index of the player's newest line in
  // the view, and it is empty when none of their lines remains.
  ASSERT_EQ(v.players.size(), 2u);
  EXPECT_EQ(v.players[0].name, "Ann");
  EXPECT_EQ(v.players[0].chat_lines, 200u);
  EXPECT_EQ(v.players[0].newest_chat, 0u);
  EXPECT_EQ(v.players[1].chat_lines, 0u);
  EXPECT_EQ(v.players[1].newest_chat, std::nullopt);

  // A line from someone not shadowbanned is marked as seen by all; Bob's
  // row points at it.
  CoreAccess::chat(h.core, t.bob.client.id, t.game, t.bob_id(), "again", now);
  v = h.core.moderation_view(now + 1s);
  ASSERT_EQ(v.chat.size(), 200u);
  EXPECT_EQ(v.chat[0], (core::panel::ChatLine{1s, t.game, "Bob", "again", false}));
  EXPECT_EQ(v.chat[1].text, "<i>203");
  EXPECT_EQ(v.players[1].newest_chat, 0u);
  EXPECT_EQ(v.players[0].newest_chat, 1u);
  EXPECT_EQ(v.players[0].chat_lines, 199u);
}

TEST(Dispatch, FactsAndVotesReachOnlyOtherParticipantsOfARunningChallenge) {
  TwoInAGame t;
  auto& h = t.h;
  // A third player, Cid, joins so there is a member of the game who is not a participant.
  auto& cid = h.player("Cid", address_v4(3, 1));
  h.send(cid, protocol::JoinLobby{t.game});
  cid.client.inbox.clear();
  t.ann.client.inbox.clear();
  t.bob.client.inbox.clear();

  // In the lobby nobody gets them.
  h.send(t.ann, protocol::Vote{-1});
  h.send(t.ann, protocol::Facts{1, 2, {}, {9}});
  EXPECT_TRUE(t.bob.client.inbox.empty());

  // Setting the phase directly to Playing with Ann and Bob as participants stands in for a started
  // challenge.
  core::GamePhase::Playing playing;
  playing.participants = {t.ann_id(), t.bob_id()};
  h.games().find(t.game)->phase.state = playing;
  h.send(t.ann, protocol::Vote{-1});
  h.send(t.ann, protocol::Facts{1, 2, {}, {9}});
  // Cid's vote reaches nobody because only participants may send. Ann's messages go to Bob alone,
  // never back to Ann or to Cid.
  h.send(cid, protocol::Vote{5});  // not a participant: reaches nobody
  EXPECT_EQ(t.bob.client.take<protocol::VoteRelay>(), (std::vector<protocol::VoteRelay>{{t.ann_id(), -1}}));
  EXPECT_EQ(t.bob.client.take<protocol::FactsRelay>(), (std::vector<protocol::FactsRelay>{{0, 1, 2, {}, {9}}}));
  EXPECT_TRUE(t.ann.client.inbox.empty());
  EXPECT_TRUE(cid.client.take<protocol::VoteRelay>().empty());
  EXPECT_TRUE(cid.client.take<protocol::FactsRelay>().empty());
}

TEST(Dispatch, InGameMessagesWithoutAGameDoNothing) {
  CoreHarness h;
  auto& p = h.player("Ann", address_v4(1, 1));
  p.client.inbox.clear();
  // Without a game, chat, skater, kick and challenge changes are ignored. Ann is not dropped as a
  // non-host either.
  h.send(p, protocol::Chat{"hi"});
  h.send(p, protocol::SetSkater{{1}});
  h.send(p, protocol::HostCommand{protocol::HostCommand::kick, 5});
  h.send(p, protocol::ChangeChallenge{1, 1});
  EXPECT_TRUE(p.client.inbox.empty());
  EXPECT_TRUE(h.connections().contains(p.client.id));
}

}  // namespace
}  // namespace tarvo2

namespace tarvo2 {
namespace {

// The core's invariants: every game has members, distinct slots below 8, at
// most max_players of them; every member's connection is signed in and names
// that game; every game a user names exists and holds it; the address map is
// in step with the connections.
void expect_invariants(const core::ServerCore& core) {
  // A CoreAccess accessor exposes the connection table for reading, so every check looks at the
  // same state the core keeps.
  const core::ConnectionTable& connections = CoreAccess::connections(core);
  std::set<std::uint64_t> seen_users;
  for (const auto& [id, g] : CoreAccess::games(core).all()) {
    EXPECT_EQ(g.id, id);
    ASSERT_FALSE(g.members.empty()) << "game " << id;
    EXPECT_LE(g.members.size(), g.attributes.max_players);
    std::set<std::uint8_t> slots;
    for (const core::Member& m : g.members) {
      EXPECT_LT(m.slot, 8);
      EXPECT_TRUE(slots.insert(m.slot).second) << "slot " << int(m.slot) << " twice in game " << id;
      // seen_users spans all games, so a user appearing in two games fails here.
      EXPECT_TRUE(seen_users.insert(m.user).second) << "user in two games";
      const core::Connection* c = connections.find(m.connection);
      // u is null both when the member's connection is gone and when it has no signed-in user.
      const core::User* u = c && c->user ? &*c->user : nullptr;
      ASSERT_TRUE(u) << "member without a signed-in connection";
      EXPECT_EQ(u->id, m.user);
      EXPECT_EQ(u->game, id);
    }
  }
  // Each connection's address must map back to it. Together with the equal sizes checked last,
  // this means the address map holds no stale entries.
  for (const auto& [id, c] : connections.all()) {
    EXPECT_EQ(connections.by_address().at(c.address), id);
    if (c.user && c.user->game) {
      const core::Game* g = CoreAccess::games(core).find(*c.user->game);
      ASSERT_TRUE(g);
      EXPECT_TRUE(g->member(c.user->id));
    }
  }
  EXPECT_EQ(connections.by_address().size(), connections.size());
}

TEST(Dispatch, RandomTrafficKeepsTheCoreConsistent) {
  // Seeds 1 to 4 make each run deterministic. A failure can be replayed from the seed shown by
  // SCOPED_TRACE.
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    CoreHarness h;
    std::vector<Peer*> peers;
    // With i % 3 + 1, several players share a leading address byte, which exercises address-based
    // rules such as kicks.
    for (std::uint8_t i = 1; i <= 6; ++i) peers.push_back(&h.player("P" + std::to_string(i), address_v4(i % 3 + 1, i)));
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    // This returns a signed-in player's id, or otherwise 0 to 2, which may name no one.
    auto some_user = [&]() -> std::uint64_t {
      Peer* p = peers[pick(peers.size())];
      return p->client.user_id.value_or(pick(3));
    };
    // This returns an existing game three times in four, and otherwise an id from 0 to 4 that may
    // not exist.
    auto some_game = [&]() -> std::uint32_t {
      if (h.games().all().empty() || pick(4) == 0) return static_cast<std::uint32_t>(pick(5));
      auto it = h.games().all().begin();
      std::advance(it, pick(h.games().all().size()));
      return it->first;
    };
    std::size_t reconnects = 0, most_games = 0, challenges = 0;
    for (int step = 0; step < 2000; ++step) {
      const std::size_t which = pick(peers.size());
      if (!peers[which]->client.connected()) {
        // Dropped (a hostile move): the player comes back on a new port.
        const protocol::SocketAddress old = peers[which]->address;
        // The new peer reuses the old address with its port raised by 100, so its address is not
        // taken by any live connection.
        peers[which] = &h.player("P" + std::to_string(which), address_v4(old.ip.bytes[3], old.port + 100));
        ++reconnects;
        continue;
      }
      Peer& p = *peers[which];
      protocol::ClientMessage m;
      // Of 20 outcomes, play-now takes 3, join takes 2, every other message takes 1, and 19 falls
      // to KeepAlive.
      switch (pick(20)) {
        case 16:
        case 17:
        case 0: {
          protocol::PlayNow r;
          r.mode = static_cast<protocol::PlayNowMode>(pick(3));
          // The challenge type is mostly 0 or 1; one time in three it is anything from 0 to 8.
          r.challenge_type = static_cast<std::uint8_t>(pick(3) == 0 ? pick(9) : pick(2));
          r.matchmade = pick(2);
          r.specific_challenge = pick(2);
          r.challenge_id = pick(3);
          r.is_private = pick(4) == 0;
          r.create_new = pick(3) == 0;
          r.fallback_challenge_id = pick(3);
          // One request in sixteen carries version "2.0" instead of "1.0".
          r.version = pick(16) == 0 ? "2.0" : "1.0";
          m = r;
          break;
        }
        case 18:
        case 1: m = protocol::JoinLobby{some_game()}; break;
        case 2: m = protocol::LeaveGame{}; break;
        case 3: {
          // Start appears three times among the six codes, so it is drawn half the time; 200 is
          // the non-host-only command.
          const std::uint8_t commands[] = {1, 1, 1, 3, 4, 200};
          m = protocol::HostCommand{commands[pick(6)], some_user()};
          break;
        }
        // Skaters are 0 to 39 bytes, all 7.
        case 4: m = protocol::SetSkater{protocol::codec::Bytes(pick(40), 7)}; break;
        // One line in five is " bad", with a leading space.
        case 5: m = protocol::Chat{pick(5) == 0 ? " bad" : "hello"}; break;
        case 6: m = protocol::ChangeChallenge{static_cast<std::uint8_t>(pick(9)), pick(3)}; break;
        case 7: m = protocol::ListLobbies{}; break;
        case 8: m = protocol::SetAvailableChallenges{{pick(3), pick(3)}}; break;
        case 9: m = protocol::Loaded{}; break;
        case 10: m = protocol::ReachedTick{static_cast<std::uint32_t>(pick(4))}; break;
        case 11: m = protocol::Finished{}; break;
        case 12: m = protocol::Activity{static_cast<protocol::ProposalKind>(pick(2)), pick(3)}; break;
        case 13: m = protocol::LeaveChallenge{}; break;
        case 14: m = protocol::WaitingOn{some_user(), static_cast<std::uint32_t>(pick(3))}; break;
        case 15: m = protocol::SetNextChallenge{}; break;
        default: m = protocol::KeepAlive{}; break;
      }
      // Mostly reliable; sometimes the other way, which must never hurt.
      p.client.send(m, pick(8) != 0);
      h.settle();
      // One step in ten advances time by up to 2999 ms. This lets budgets, flood windows and
      // challenge deadlines run out.
      if (pick(10) == 0) h.advance(std::chrono::milliseconds(pick(3000)));
      // Mark some members in the world so chat and challenges get going.
      for (const auto& [id, g] : h.games().all())
        for (auto& member : h.games().find(id)->members)
          if (pick(3) == 0) member.in_world = true;
      expect_invariants(h.core);
      // A failed ASSERT inside expect_invariants returns only from that helper, so the run is
      // stopped here.
      if (::testing::Test::HasFatalFailure()) return;
      most_games = std::max(most_games, h.games().all().size());
      // challenges counts, for each step, the games that are past the lobby.
      for (const auto& [id, g] : h.games().all()) challenges += !g.phase.is<core::GamePhase::Lobby>();
    }
    // The traffic did reach games and challenges, and drops happened.
    EXPECT_GE(most_games, 2u);
    EXPECT_GT(challenges, 0u);
    EXPECT_GT(reconnects, 0u);
  }
}

}  // namespace
}  // namespace tarvo2
