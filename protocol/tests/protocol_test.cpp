/*
 * Checks the message codec against exact bytes, exact error strings and round trips. Helpers build
 * payloads by handing a Writer to a lambda, and hex turns byte vectors into strings so a failed
 * comparison prints the bytes side by side. Server encodings are pinned byte for byte, including
 * list caps, the packed FactsNotes header and frame-run tick distances. Client and server decoders
 * get malformed payloads, and the first fault found decides the error message. Every message kind
 * then round-trips with each proper prefix expected to fail, and the nickname and chat validators
 * come last.
 */
#include "messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tarvo2;
using namespace tarvo2::protocol;
using protocol::codec::Bytes;
using protocol::codec::Writer;

namespace {

// Runs the lambda on a fresh Writer and moves its buffer out, so a test can write a payload field
// by field, including malformed ones that no message value would encode to.
Bytes build(const std::function<void(Writer&)>& fn) {
  Writer w;
  fn(w);
  return std::move(w).into_bytes();
}

// Taking a ServerMessage lets a bare body such as a LobbyList be passed and converted at the call.
Bytes encoded(const ServerMessage& m) { return m.encode(); }

// Writes two lowercase digits and a space per byte, high nibble first: 0xAC gives "ac ", so {0x0A,
// 0xAC} becomes "0a ac ".
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
    s += ' ';
  }
  return s;
}

// A PlayNow body after the tag with the given mode and challenge type.
void play_now_fixed(Writer& w, std::uint8_t mode, std::uint8_t type) {
  // Writes every PlayNow field after the mode except the trailing version string. A caller either
  // stops here to get a truncation or appends its own version. The byte after the mode is the one
  // the "bad matchmade" case corrupts.
  w.u8(mode);
  w.boolean(false);
  w.u8(type);
  w.boolean(true);
  w.u64(42);
  w.boolean(false);
  w.boolean(false);
  w.u64(7);
}

// Writes the GameAttributes fields in wire order. Matchmade goes out as a raw u8 so a case can
// store 2, which is not a valid boolean.
void attributes(Writer& w, std::uint8_t type, std::uint8_t max_players, std::uint8_t matchmade) {
  w.string("1.0");
  w.u8(type);
  w.u64(99);
  w.boolean(false);
  w.u8(max_players);
  w.u8(matchmade);
}

// Facts with the given notes bytes after the two numbers, and an empty data
// field.
Bytes facts(const std::function<void(Writer&)>& notes) {
  // Writes tag 12 and two numbers, then the caller's notes, then a zero data length, so only the
  // notes decide whether decoding fails.
  return build([&](Writer& w) {
    w.u8(12);
    w.varint(1);
    w.varint(2);
    notes(w);
    w.varint(0);
  });
}

// These lie one past each end of the 32-bit range. Written with signed_varint, they stay
// well-formed varints but trip the range checks on scores, votes and speech lines.
constexpr std::int64_t above_i32 = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
constexpr std::int64_t below_i32 = std::int64_t(std::numeric_limits<std::int32_t>::min()) - 1;

}  // namespace

// ---------------------------------------------------------------------------
// Server message bytes
// ---------------------------------------------------------------------------

TEST(ServerMessages, FixedBytes) {
  // Integers are little-endian fixed width or varints. SignedIn 1 is 01 and seven zeros.
  // TickComplete 300 is varint AC 02: 300 & 0x7F = 0x2C plus the continuation bit, then 300 >> 7 =
  // 2. VoteRelay's signed -1 becomes the single byte 01.
  struct Case {
    const char* name;
    ServerMessage message;
    Bytes bytes;
  } cases[] = {
      {"SignedIn 1", SignedIn{1}, {0x00, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"JoinResult 4", JoinResult{4}, {0x02, 0x04}},
      {"empty LobbyList", LobbyList{}, {0x18, 0x00}},
      {"ResultsFollowUp", ResultsFollowUp{}, {0x0D, 0x04, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"ChallengeSelected 3/10", ChallengeSelected{3, 10}, {0x0F, 0x03, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0x07, 0, 0}},
      {"VoteRelay -1", VoteRelay{2, -1}, {0x15, 2, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {"PrivacyChanged", PrivacyChanged{true}, {0x05, 0x01}},
      {"TickComplete 300", TickComplete{300}, {0x0A, 0xAC, 0x02}},
      {"FrameAck", FrameAck{128, 0x80000001u}, {0x13, 0x80, 0x01, 0x01, 0, 0, 0x80}},
      {"Skater without bytes", Skater{5, nullptr}, {0x08, 5, 0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"ActivityUpdate",
       ActivityUpdate{ActivityUpdate::proposed, 3, 4, 15000},
       {0x1A, 2, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x98, 0x3A, 0, 0}},
      {"LobbyInfo layout",
       LobbyList{{{0x01020304, 5, 6, 7, 8, 3}}},
       {0x18, 1, 4, 3, 2, 1, 5, 6, 0, 0, 0, 0, 0, 0, 0, 7, 8, 3}},
  };
  // The case name goes out with a failure so the broken row can be found.
  for (const auto& c : cases) EXPECT_EQ(hex(encoded(c.message)), hex(c.bytes)) << c.name;
}

TEST(ServerMessages, LobbyListCapsAt64) {
  LobbyList list;
  for (std::uint32_t i = 0; i < 70; ++i) list.entries.push_back({i + 1, 2, i, 1, 8, 0});
  Bytes b = encoded(list);
  // Expected size is the tag, a count byte of 64, and 64 entries of 16 bytes each; the layout case
  // shows an entry as a u32, a u8, a u64 and three u8.
  ASSERT_EQ(b.size(), 2u + 64u * 16u);
  EXPECT_EQ(b[0], 0x18);
  EXPECT_EQ(b[1], 64);
  auto back = ServerMessage::decode(b);
  ASSERT_TRUE(back) << back.error().message;
  const auto& entries = back->get<LobbyList>()->entries;
  ASSERT_EQ(entries.size(), 64u);
  // The kept entries are the first 64, so the last decoded one equals input entry 63.
  EXPECT_EQ(entries.back(), list.entries[63]);
}

TEST(ServerMessages, FactsNotesHeaderAndCaps) {
  FactsNotes notes;
  notes.votes = {{1, -1}, {2, 5}};
  notes.players = {3};
  notes.flag = true;
  Bytes b = build([&](Writer& w) { notes.write(w); });
  // Header varint 0x92 0x02 is 274: 2 votes in bits 0..3, plus 1 player at bit 4 (16), plus the
  // flag at bit 8 (256). Each vote follows as a player byte and a signed value (-1 gives 01, 5
  // gives 0A), then the player byte 3.
  EXPECT_EQ(hex(b), hex({0x92, 0x02, 1, 0x01, 2, 0x0A, 3}));

  // Lists longer than the header can count are cut to their first entries,
  // and the header counts what was written.
  FactsNotes big;
  // Player numbers stay in 0..7 because the decoder rejects player 8.
  for (int i = 0; i < 10; ++i) big.votes.push_back({std::uint8_t(i % 8), i});
  for (int i = 0; i < 9; ++i) big.players.push_back(std::uint8_t(i % 8));
  for (int i = 0; i < 16; ++i) big.presented.push_back({Presented::Code{std::uint8_t(i + 1), 0}});
  Bytes cut = build([&](Writer& w) { big.write(w); });
  protocol::codec::Reader r(cut);
  auto header = r.varint();
  ASSERT_TRUE(header);
  // Expected header: 8 votes, 8 players, flag clear, and 15 presented entries counted from bit 9.
  EXPECT_EQ(*header, 8u | 8u << 4 | 15u << 9);
  protocol::codec::Reader again(cut);
  auto back = FactsNotes::read(again);
  ASSERT_TRUE(back) << back.error().message;
  // The reader ends exactly at the last byte, so the entries written match the counts the header
  // claims.
  EXPECT_EQ(again.remaining(), 0u);
  EXPECT_EQ(back->votes, std::vector<FactsNotes::Vote>(big.votes.begin(), big.votes.begin() + 8));
  EXPECT_EQ(back->players, std::vector<std::uint8_t>(big.players.begin(), big.players.begin() + 8));
  EXPECT_EQ(back->presented, std::vector<Presented>(big.presented.begin(), big.presented.begin() + 15));
}

TEST(ServerMessages, FrameRunRelayCarriesDistancesAndBarePayload) {
  FrameRunRelay relay{3, FrameRun{1000, 2, {995u, std::nullopt, 1000u - 300u, 5u}, {0xAA, 0xBB}}};
  // Each distance is the first tick minus the baseline, with 0 for a missing one: 1000 - 995 = 5
  // and 1000 - 700 = 300.
  Bytes b = encoded(relay);
  // tag, slot, first tick 1000, count, distances 5, 0, 300, 995, payload.
  EXPECT_EQ(hex(b), hex({0x12, 3, 0xE8, 0x07, 2, 5, 0, 0xAC, 0x02, 0xE3, 0x07, 0xAA, 0xBB}));

  // A baseline ahead of the first tick wraps: the distance is taken mod 2^32.
  FrameRunRelay wrapped{0, FrameRun{1, 1, {0xFFFFFFFFu, std::nullopt, std::nullopt, std::nullopt}, {}}};
  auto back = ServerMessage::decode(encoded(wrapped));
  ASSERT_TRUE(back);
  // 1 - 0xFFFFFFFF mod 2^32 is 2, and the empty payload adds nothing after the four distances.
  EXPECT_EQ(hex(encoded(wrapped)), hex({0x12, 0, 1, 1, 2, 0, 0, 0}));
  // Decoding adds the distance back to the first tick and recovers 0xFFFFFFFF.
  EXPECT_EQ(*back->get<FrameRunRelay>(), wrapped);
}

TEST(ServerMessages, HotPathWritersMatchTheMessagesAndAppend) {
  const Baselines baselines{90u, 80u, std::nullopt, 70u};
  const Bytes payload{1, 2, 3, 4, 5};
  FrameRunRelay relay{6, FrameRun{100, 4, baselines, payload}};

  // A reused writer keeps what it holds and appends the whole message.
  Writer w(Bytes(512, 0xEE));
  // The 512 bytes given to the writer contribute none of their contents: the expected result
  // begins with this 0x55.
  w.u8(0x55);
  write_frame_run_relay(w, 6, 100, 4, baselines, payload);
  // Marks where the relay ends, so the check below can show the relay writer appended exactly the
  // bytes of an encoded FrameRunRelay.
  const std::size_t first = w.size();
  write_frame_ack(w, 100, 0xF0F0F0F0u);
  Bytes all = std::move(w).into_bytes();

  Bytes expected{0x55};
  Bytes relay_bytes = encoded(relay);
  expected.insert(expected.end(), relay_bytes.begin(), relay_bytes.end());
  ASSERT_EQ(first, expected.size());
  Bytes ack_bytes = encoded(FrameAck{100, 0xF0F0F0F0u});
  expected.insert(expected.end(), ack_bytes.begin(), ack_bytes.end());
  EXPECT_EQ(hex(all), hex(expected));
}

// ---------------------------------------------------------------------------
// Client message decoding
// ---------------------------------------------------------------------------

TEST(ClientMessages, DecodeErrors) {
  // Each case names the first fault the decoder meets. Where a payload holds two faults, the order
  // of the checks decides the message.
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  } cases[] = {
      {"empty payload", {}, "truncated"},
      {"tag 25", {0x19}, "unknown client message"},
      {"tag 255", {0xFF, 0x00}, "unknown client message"},
      {"Ignored with an extra byte", {0x02, 0x00}, "trailing bytes"},
      {"HostCommand with an extra byte", build([](Writer& w) {
         // HostCommand is a u8 and a u64 after its tag, so the zero written last is one byte too
         // many.
         w.u8(5);
         w.u8(1);
         w.u64(2);
         w.u8(0);
       }),
       "trailing bytes"},
      {"PlayNow mode 3", {0x01, 0x03, 0x00}, "play now mode"},
      {"PlayNow mode 3 alone", {0x01, 0x03}, "play now mode"},
      {"PlayNow mode 1, two bytes", {0x01, 0x01}, "truncated"},
      {"PlayNow bad matchmade", {0x01, 0x00, 0x02}, "invalid boolean"},
      {"PlayNow type 9, rest missing", {0x01, 0x00, 0x00, 0x09}, "challenge type"},
      {"PlayNow without version", build([](Writer& w) {
         // All fixed fields here are valid, so the only fault left is the missing version string.
         w.u8(1);
         play_now_fixed(w, 1, 3);
       }),
       "truncated"},
      {"PlayNow 65-byte version", build([](Writer& w) {
         w.u8(1);
         play_now_fixed(w, 1, 3);
         // 65 bytes is one past the 64 accepted in the success test below.
         w.string(std::string(65, 'v'));
       }),
       "length out of range"},
      {"SignIn 65-byte nickname", build([](Writer& w) {
         w.u8(0);
         // The nickname likewise has 65 bytes; a 64-byte nickname decodes.
         w.string(std::string(65, 'n'));
         w.string("v");
       }),
       "length out of range"},
      {"SignIn nickname beyond the end", {0x00, 0x05, 'a', 'b'}, "length out of range"},
      {"SignIn bad UTF-8", {0x00, 0x02, 0xC3, 0x28, 0x00}, "invalid UTF-8"},
      {"SetSkater too long", build([](Writer& w) {
         w.u8(4);
         // 131073 is 2^17 + 1, and it fails on the length alone, with no skater bytes behind it.
         w.varint(131073);
       }),
       "length out of range"},
      {"ChangeChallenge type 9", {0x07, 0x09}, "challenge type"},
      {"ChangeChallenge short id", {0x07, 0x08, 1, 2, 3}, "truncated"},
      {"SetNextChallenge type 9", build([](Writer& w) {
         w.u8(6);
         // Type 9 with 8 players and a valid matchmade byte, so only the type is out of range.
         attributes(w, 9, 8, 0);
       }),
       "game attributes out of range"},
      {"SetNextChallenge 0 players", build([](Writer& w) {
         w.u8(6);
         attributes(w, 8, 0, 0);
       }),
       "game attributes out of range"},
      {"SetNextChallenge 9 players", build([](Writer& w) {
         w.u8(6);
         // Nine players fails just as zero does, so both ends of the player count are checked.
         attributes(w, 0, 9, 1);
       }),
       "game attributes out of range"},
      {"SetNextChallenge 0 players, bad boolean after", build([](Writer& w) {
         w.u8(6);
         // Zero players plus a bad boolean reports the boolean, so the attribute ranges are judged
         // only after all attribute fields are read.
         attributes(w, 8, 0, 2);
       }),
       "invalid boolean"},
      {"SetNextChallenge 0 players, matchmade missing", build([](Writer& w) {
         // The attributes are written out by hand to stop before the matchmade byte; truncation
         // again beats the zero-player range error.
         w.u8(6);
         w.string("1.0");
         w.u8(8);
         w.u64(99);
         w.boolean(false);
         w.u8(0);
       }),
       "truncated"},
      {"ReachedTick above 32 bits", build([](Writer& w) {
         w.u8(9);
         // 2^32 is the smallest value that needs more than 32 bits.
         w.varint(1ull << 32);
       }),
       "varint exceeds 32 bits"},
      {"SubmitResult score above", build([](Writer& w) {
         w.u8(11);
         w.f32(1);
         // An f32 comes before the score, and the score is the field out of range.
         w.signed_varint(above_i32);
       }),
       "score"},
      {"SubmitResult score below", build([](Writer& w) {
         w.u8(11);
         w.f32(1);
         w.signed_varint(below_i32);
       }),
       "score"},
      {"Facts nine votes", facts([](Writer& w) { w.varint(9); }), "facts notes"},
      {"Facts nine players", facts([](Writer& w) { w.varint(0x90); }), "facts notes"},
      {"Facts header 0x1FFF", facts([](Writer& w) { w.varint(0x1FFF); }), "facts notes"},
      {"Facts header 0x2000", facts([](Writer& w) { w.varint(0x2000); }), "facts notes"},
      {"Facts vote player 8", facts([](Writer& w) {
         // Header 1 counts one vote and nothing else. Player byte 8 is one past 7, the highest
         // index accepted.
         w.varint(1);
         w.u8(8);
         w.signed_varint(0);
       }),
       "player out of range"},
      {"Facts vote value", facts([](Writer& w) {
         w.varint(1);
         w.u8(7);
         w.signed_varint(above_i32);
       }),
       "vote"},
      {"Facts player 8", facts([](Writer& w) {
         // 0x10 puts a one in the player count at bit 4.
         w.varint(0x10);
         w.u8(8);
       }),
       "player out of range"},
      {"Facts speech line first", facts([](Writer& w) {
         // 1 << 9 counts one presented entry. Code 0 marks a speech line, read as a varint and two
         // signed values, and here the first signed value is below the 32-bit range.
         w.varint(1 << 9);
         w.u8(0);
         w.varint(1);
         w.signed_varint(below_i32);
       }),
       "speech line"},
      {"Facts speech line second", facts([](Writer& w) {
         // Same speech line, but now the second signed value is the one out of range.
         w.varint(1 << 9);
         w.u8(0);
         w.varint(1);
         w.signed_varint(0);
         w.signed_varint(above_i32);
       }),
       "speech line"},
      {"Facts entries short of the header", build([](Writer& w) {
         // The header counts two votes but only one (player 1, value 0) follows, so reading runs
         // out before the data field.
         w.u8(12);
         w.varint(1);
         w.varint(2);
         w.varint(2);
         w.u8(1);
         w.signed_varint(0);
       }),
       "truncated"},
      {"Facts data too long", build([](Writer& w) {
         w.u8(12);
         w.varint(1);
         w.varint(2);
         w.varint(0);
         // A data length of 16385 with no data behind it is reported as a range error, not a
         // truncation.
         w.varint(16385);
       }),
       "length out of range"},
      {"FrameRun count 0", {0x0D, 0x05, 0x00, 0, 0, 0, 0}, "run length"},
      {"FrameRun count 9", {0x0D, 0x05, 0x09}, "run length"},
      {"FrameRun missing distance", {0x0D, 0x05, 0x01, 0, 0, 0}, "truncated"},
      {"FrameAcks count 9", build([](Writer& w) {
         w.u8(14);
         w.varint(9);
         // 54 bytes would cover nine entries of the smallest size, 9 × 6 (slot byte, one-byte
         // varint, u32), so the count itself is refused.
         for (int i = 0; i < 54; ++i) w.u8(0);
       }),
       "length out of range"},
      {"FrameAcks two counted, one present", build([](Writer& w) {
         w.u8(14);
         // Two entries are counted but only one complete entry follows, so reading the second runs
         // out.
         w.varint(2);
         w.u8(0);
         w.varint(1);
         w.u32(1);
       }),
       "truncated"},
      {"FrameAcks slot 8", build([](Writer& w) {
         w.u8(14);
         w.varint(1);
         // Slot 8 is one past 7, the highest slot the round trip uses.
         w.u8(8);
         w.varint(1);
         w.u32(1);
       }),
       "slot out of range"},
      {"Vote above", build([](Writer& w) {
         w.u8(16);
         // One past the largest 32-bit value; the next case tests one below the smallest.
         w.signed_varint(above_i32);
       }),
       "vote"},
      {"Vote below", build([](Writer& w) {
         w.u8(16);
         w.signed_varint(below_i32);
       }),
       "vote"},
      {"Chat 201 bytes", build([](Writer& w) {
         w.u8(18);
         // 201 bytes is one past the 200 a chat line may hold.
         w.string(std::string(201, 'a'));
       }),
       "length out of range"},
      {"JoinLobby short", {0x14, 1, 2, 3}, "truncated"},
      {"Activity kind 2", {0x16, 0x02}, "proposal type"},
      {"SetAvailableChallenges 4097", build([](Writer& w) {
         w.u8(23);
         w.varint(4097);
         // 4097 entries are refused by count even though the bytes are present.
         for (int i = 0; i < 4097; ++i) w.u8(0);
       }),
       "length out of range"},
      {"SetAvailableChallenges count beyond the bytes", build([](Writer& w) {
         w.u8(23);
         // 4000 entries cannot fit in the eight bytes that follow, and this too is reported as a
         // length error.
         w.varint(4000);
         w.u64(1);
       }),
       "length out of range"},
      {"WaitingOn short tick", {0x18, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "truncated"},
  };
  for (const auto& c : cases) {
    auto m = ClientMessage::decode(c.payload);
    ASSERT_FALSE(m) << c.name;
    // STREQ compares the text of the messages, not the pointers.
    EXPECT_STREQ(m.error().message, c.error) << c.name;
  }
}

TEST(ClientMessages, DecodeEdgesThatSucceed) {
  auto ignored = ClientMessage::decode(Bytes{0x02});
  ASSERT_TRUE(ignored);
  // The tag alone decodes, and get returns non-null for the alternative held.
  EXPECT_NE(ignored->get<Ignored>(), nullptr);

  // Commands are the dispatcher's to judge.
  auto command = ClientMessage::decode(build([](Writer& w) {
    w.u8(5);
    // Command byte 200 decodes, so the decoder does not check commands against a known set.
    w.u8(200);
    w.u64(9);
  }));
  ASSERT_TRUE(command);
  EXPECT_EQ(*command->get<HostCommand>(), (HostCommand{200, 9}));

  // A run of one frame with no payload, and extra bytes that are all payload.
  auto empty_run = ClientMessage::decode(Bytes{0x0D, 0x05, 0x01, 0, 0, 0, 0});
  ASSERT_TRUE(empty_run);
  EXPECT_TRUE(empty_run->get<FrameRun>()->payload.empty());
  // Tick 10, count 8 and distances 1, 0, 11, 3 give baselines 9, none, 10 - 11 = 0xFFFFFFFF and 7.
  // The last three bytes are payload.
  auto run = ClientMessage::decode(Bytes{0x0D, 0x0A, 0x08, 0x01, 0x00, 0x0B, 0x03, 0x00, 0x00, 0x07});
  ASSERT_TRUE(run);
  const FrameRun& r = *run->get<FrameRun>();
  EXPECT_EQ(r.first_tick, 10u);
  EXPECT_EQ(r.count, 8);
  // Distance 11 from tick 10 wraps below zero.
  EXPECT_EQ(r.baselines, (Baselines{9u, std::nullopt, 0xFFFFFFFFu, 7u}));
  EXPECT_EQ(r.payload, (Bytes{0x00, 0x00, 0x07}));

  // Fifteen presented entries, no votes, no players; a non-zero code carries
  // one number, code 0 three values.
  Bytes presented = facts([](Writer& w) {
    // 0x1E00 is 15 << 9: fifteen presented entries, no votes, no players, flag clear.
    w.varint(0x1E00);
    for (int i = 0; i < 14; ++i) {
      w.u8(5);
      w.varint(300);
    }
    // Code 0, then varint 4, signed -2 and INT32_MIN, the lowest value a speech line may carry.
    w.u8(0);
    w.varint(4);
    w.signed_varint(-2);
    w.signed_varint(std::numeric_limits<std::int32_t>::min());
  });
  auto f = ClientMessage::decode(presented);
  ASSERT_TRUE(f) << f.error().message;
  const FactsNotes& notes = f->get<Facts>()->notes;
  ASSERT_EQ(notes.presented.size(), 15u);
  EXPECT_EQ(notes.presented[0], (Presented{Presented::Code{5, 300}}));
  EXPECT_EQ(notes.presented[14], (Presented{Presented::SpeechLine{4, -2, std::numeric_limits<std::int32_t>::min()}}));
  EXPECT_FALSE(notes.flag);

  // Limits are inclusive.
  auto signin = ClientMessage::decode(build([](Writer& w) {
    // A 64-byte nickname decodes although valid_nickname rejects 17 characters, so decoding checks
    // the length limit, not the nickname rules.
    w.u8(0);
    w.string(std::string(64, 'n'));
    w.string(std::string(64, 'v'));
  }));
  EXPECT_TRUE(signin);
  auto vote = ClientMessage::decode(build([](Writer& w) {
    w.u8(16);
    // INT32_MIN itself is accepted as a vote.
    w.signed_varint(std::numeric_limits<std::int32_t>::min());
  }));
  ASSERT_TRUE(vote);
  EXPECT_EQ(vote->get<Vote>()->value, std::numeric_limits<std::int32_t>::min());
}

TEST(ServerMessages, DecodeErrors) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  } cases[] = {
      {"empty payload", {}, "truncated"},
      {"tag 27", {0x1B}, "unknown server message"},
      {"InWorld with an extra byte", {0x16, 0x00}, "trailing bytes"},
      {"PrivacyChanged 2", {0x05, 0x02}, "invalid boolean"},
      {"LobbyList short", {0x18, 0x02, 1, 2}, "truncated"},
      {"Joined players beyond the bytes", build([](Writer& w) {
         // Joined is tag 3, a u32, a u8 and the attributes, then a player count of 1000 with no
         // bytes left behind it.
         w.u8(3);
         w.u32(1);
         w.u8(0);
         attributes(w, 1, 8, 0);
         w.varint(1000);
       }),
       "length out of range"},
      {"VoteRelay value", build([](Writer& w) {
         // A u64 comes before the vote value that overflows.
         w.u8(21);
         w.u64(1);
         w.signed_varint(above_i32);
       }),
       "vote"},
      {"FrameRunRelay count 0", {0x12, 0x00, 0x01, 0x00}, "run length"},
  };
  for (const auto& c : cases) {
    auto m = ServerMessage::decode(c.payload);
    ASSERT_FALSE(m) << c.name;
    EXPECT_STREQ(m.error().message, c.error) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Round trips of every kind
// ---------------------------------------------------------------------------

namespace {

// Fills every notes list with edge values: the largest 32-bit vote, a negative vote, player 7,
// code 255 with the largest u32, and a speech line.
FactsNotes sample_notes() {
  FactsNotes n;
  n.votes = {{0, std::numeric_limits<std::int32_t>::max()}, {7, -3}};
  n.players = {1, 6, 7};
  n.flag = true;
  n.presented = {{Presented::Code{255, 0xFFFFFFFFu}}, {Presented::SpeechLine{9, -1, 1}}};
  return n;
}

// The version holds a non-ASCII UTF-8 character, which the decoder's UTF-8 check must accept.
GameAttributes sample_attributes() { return {"0.9.1-é", 4, 0x0123456789ABCDEFull, true, 6, true}; }

// One message per client tag, 0 through 24 in order, mostly with extreme values. The NaN score
// lets this round trip pass only if message equality treats it as equal to itself.
std::vector<ClientMessage> every_client_kind() {
  return {
      SignIn{"Ann", "1.2.3"},
      PlayNow{PlayNowMode::Freeskate, true, 8, true, ~0ull, true, false, 77, "1.2.3"},
      Ignored{},
      LeaveGame{},
      SetSkater{Bytes(300, 0x5A)},
      HostCommand{HostCommand::kick, 0xDEADBEEFull},
      SetNextChallenge{sample_attributes()},
      ChangeChallenge{8, 12345},
      Loaded{},
      ReachedTick{0xFFFFFFFFu},
      Finished{},
      SubmitResult{GameResult{std::nanf("1"), -7, 1000, 65535, true}},
      Facts{5, 0xFFFFFFFFu, sample_notes(), Bytes{1, 2, 3}},
      FrameRun{77, 3, {76u, 75u, std::nullopt, 10u}, Bytes{9, 8, 7, 6}},
      FrameAcks{{{0, 1, 2}, {7, 0xFFFFFFFFu, 0x80000000u}}},
      Ping{0x1122334455667788ull},
      Vote{-2147483647 - 1},
      KeepAlive{},
      Chat{"hello there!"},
      ListLobbies{},
      JoinLobby{0xCAFEBABEu},
      LeaveChallenge{},
      Activity{ProposalKind::Accept, 3},
      SetAvailableChallenges{{1, 2, ~0ull}},
      WaitingOn{55, 0x01020304u},
  };
}

std::vector<ServerMessage> every_server_kind() {
  // One stats value serves both results entries; its score is negative zero.
  PlayerStats stats{9, GameResult{-0.0f, 1 << 30, 2, 3, false}, 0, 0.0f, -1, 0};
  // One message per server tag, 0 through 26 in order. The FrameRunRelay has first tick 0 and
  // baseline 0xFFFFFFF0, a distance of 16 after wrapping.
  return {
      SignedIn{~0ull},
      ReservedByte{200},
      JoinResult{JoinResult::refused},
      Joined{17, 2, sample_attributes(), {{5, 0, "Ann"}, {6, 2, "Bo b"}}, 3, {5, 6}},
      AttributesChanged{sample_attributes()},
      PrivacyChanged{true},
      PlayerJoined{6, 2, "Bo b"},
      PlayerLeft{6, 10},
      Skater{6, std::make_shared<const Bytes>(Bytes(1000, 0x33))},
      ChallengeState{ChallengeState::started, 0xFFFFFFFFu, 4, {5, 6, 0, 0, 0, 0, 0, 0}, 99},
      TickComplete{123456},
      RoundFinishing{},
      ChallengeResults{{stats, stats}},
      ResultsFollowUp{},
      ResultsClosed{},
      ChallengeSelected{3, 10, 2000},
      Removed{Removed::inactivity},
      FactsRelay{4, 1, 2, sample_notes(), Bytes{4, 5}},
      FrameRunRelay{7, FrameRun{0, 8, {0xFFFFFFF0u, std::nullopt, std::nullopt, std::nullopt}, Bytes{}}},
      FrameAck{0xFFFFFFFFu, 0x12345678u},
      Pong{42},
      VoteRelay{5, std::numeric_limits<std::int32_t>::max()},
      InWorld{},
      ChatLine{5, "hi"},
      LobbyList{{{1, 8, 2, 255, 8, 3}, {2, 0, 0, 1, 1, 0}}},
      LeftChallenge{6},
      ActivityUpdate{ActivityUpdate::accepted, 3, 6, 0},
  };
}

// Encodes (into a buffer of exactly the measured size), decodes and
// re-encodes; every proper prefix of a message whose
// last field is not open-ended must fail to decode.
template <class Message>
void round_trip(const std::vector<Message>& messages, std::size_t open_ended_tag) {
  // Collects distinct tags so the last check can confirm every alternative of the body variant was
  // exercised.
  std::set<int> tags;
  for (const auto& m : messages) {
    SCOPED_TRACE(testing::Message() << "tag " << int(m.tag()));
    tags.insert(m.tag());
    Bytes bytes = m.encode();
    ASSERT_FALSE(bytes.empty());
    // The tag must be the first byte of the encoding.
    EXPECT_EQ(bytes[0], m.tag());
    // A fresh encoding is measured first and allocated once at its final
    // size: a measure that misses or overcounts a field shows here.
    EXPECT_EQ(bytes.capacity(), bytes.size());
    auto back = Message::decode(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == m);
    // Re-encoding the decoded message must give the same bytes, not just an equal value.
    EXPECT_EQ(hex(back->encode()), hex(bytes));
    // The open-ended kind ends in a bare payload with no length, so its prefixes may decode.
    if (m.tag() == open_ended_tag) continue;
    // n runs from 0, the empty payload, to one short of the full message.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = Message::decode(protocol::codec::ByteView(bytes.data(), n));
      EXPECT_FALSE(cut) << "prefix of " << n << " bytes decoded";
    }
  }
  // The sizes match only if each alternative has a case with a distinct tag, since duplicate tags
  // collapse in the set.
  EXPECT_EQ(tags.size(), std::variant_size_v<decltype(Message{}.body)>);
}

}  // namespace

// Tag 13 is FrameRun, whose trailing payload has no length.
TEST(ClientMessages, RoundTripEveryKind) { round_trip(every_client_kind(), 13); }

// Tag 18 is FrameRunRelay, which ends in the same bare payload.
TEST(ServerMessages, RoundTripEveryKind) { round_trip(every_server_kind(), 18); }

TEST(ClientMessages, ValidatorsOfNicknamesAndChat) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The cases accept letters, digits, inner spaces, apostrophes, hyphens and underscores up to 16
  // bytes. They reject edge spaces, tabs, dots, empty text, non-ASCII bytes and "___".
  const Case nicknames[] = {
      {"Ann", true},
      {" Ann", false},
      {"Ann ", false},
      {"A  b", true},
      {"___", false},
      {"O'Neil-x_1", true},
      {std::string(16, 'a'), true},
      {std::string(17, 'a'), false},
      {"", false},
      {"Zo\xC3\xAB", false},
      {"a.b", false},
      {"a\tb", false},
      {"7", true},
  };
  for (const auto& c : nicknames) EXPECT_EQ(valid_nickname(c.text), c.valid) << '"' << c.text << '"';

  // The cases accept 1 to 200 printable ASCII characters with no edge spaces, and reject tab, DEL
  // and non-ASCII bytes.
  const Case lines[] = {
      {"hi!", true},
      {"", false},
      {"hi ", false},
      {" hi", false},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"a\tb", false},
      {"~ {}", true},
      {"caf\xC3\xA9", false},
      {std::string("a\x7F", 2), false},
  };
  for (const auto& c : lines) EXPECT_EQ(valid_chat(c.text), c.valid) << '"' << c.text << '"';
}
