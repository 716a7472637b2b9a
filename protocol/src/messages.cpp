/*
 * Turns the protocol's client and server messages into bytes and back, using the codec Reader and
 * Writer. Each message body is a variant whose first wire byte is the index of the active
 * alternative. decode_body looks that byte up in a table of per-alternative readers generated from
 * the variant, and each reader is a read_kind overload that reads the fields after the tag. The
 * write_kind overloads write the same fields in the same order. Fields a client sends are capped
 * by `limits`, while server fields are capped only by the bytes remaining. Nickname and chat
 * validators close the file.
 */
#include "messages.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace tarvo2::protocol {

using codec::ByteView;
using codec::Bytes;
using codec::Reader;
using codec::Result;
using codec::Writer;

// Reads one field into `target`, returning the error from the enclosing
// function when the read fails.
#define TARVO2_READ(target, expr)                               \
  do {                                                          \
    auto tarvo2_read_ = (expr);                                 \
    if (!tarvo2_read_) return std::unexpected(tarvo2_read_.error()); \
    target = std::move(*tarvo2_read_);                          \
  } while (0)

namespace {

// What a server sends is bounded only by the bytes that remain: its texts and
// lists come from records it already checked.
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// A 32-bit quantity carried as a signed varint; `error` names the field.
Result<std::int32_t> read_i32(Reader& r, const char* error) {
  // The varint is range-checked before the narrowing cast, so 2147483648 fails with the given
  // error text instead of wrapping to a negative int32.
  auto v = r.signed_varint();
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return codec::fail(error);
  return static_cast<std::int32_t>(*v);
}

// A byte that names a slot or player, 0..7.
Result<std::uint8_t> read_slot(Reader& r, const char* error) {
  // Only 0..7 pass; a byte of 8 fails with the caller's error text.
  auto v = r.u8();
  if (!v) return std::unexpected(v.error());
  if (*v > 7) return codec::fail(error);
  return *v;
}

// Copies the span the reader returns into an owned Bytes. The record then keeps its data after the
// Reader and payload are gone, and an over-long length fails inside r.bytes with the maximum it
// was given.
Result<Bytes> read_owned_bytes(Reader& r, std::uint64_t maximum) {
  auto v = r.bytes(maximum);
  if (!v) return std::unexpected(v.error());
  return Bytes(v->begin(), v->end());
}

// The count goes through r.len(maximum) before anything is reserved. Each element is then a fixed
// u64, and one short read fails the whole list instead of returning a partial one.
Result<std::vector<std::uint64_t>> read_u64_list(Reader& r, std::uint64_t maximum) {
  auto n = r.len(maximum);
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint64_t> out;
  out.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    auto v = r.u64();
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

// Mirrors read_u64_list: a varint count, then each value as a fixed u64. No maximum is applied
// here, so a list longer than the reader's limit encodes but fails to decode.
void write_u64_list(Writer& w, const std::vector<std::uint64_t>& list) {
  w.varint(list.size());
  for (auto v : list) w.u64(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

Result<GameAttributes> GameAttributes::read(Reader& r) {
  // Every field is read in wire order before any range check. An out-of-range record is rejected
  // only once it has been fully consumed: a challenge_type above limits::max_challenge_type, or
  // max_players of 0 or 9.
  GameAttributes a;
  TARVO2_READ(a.version, r.string(limits::version));
  TARVO2_READ(a.challenge_type, r.u8());
  TARVO2_READ(a.challenge_id, r.u64());
  TARVO2_READ(a.is_private, r.boolean());
  TARVO2_READ(a.max_players, r.u8());
  TARVO2_READ(a.matchmade, r.boolean());
  if (a.challenge_type > limits::max_challenge_type || a.max_players < 1 || a.max_players > 8)
    return codec::fail(errors::game_attributes_out_of_range);
  return a;
}

// Must keep the exact field order of GameAttributes::read; the two are only compatible while both
// lists match.
void GameAttributes::write(Writer& w) const {
  w.string(version);
  w.u8(challenge_type);
  w.u64(challenge_id);
  w.boolean(is_private);
  w.u8(max_players);
  w.boolean(matchmade);
}

// score is the only field with a width check; count goes through varint32 and the rest are
// fixed-width reads.
Result<GameResult> GameResult::read(Reader& r) {
  GameResult g;
  TARVO2_READ(g.value, r.f32());
  TARVO2_READ(g.score, read_i32(r, errors::score));
  TARVO2_READ(g.count, r.varint32());
  TARVO2_READ(g.detail, r.u16());
  TARVO2_READ(g.flag, r.boolean());
  return g;
}

void GameResult::write(Writer& w) const {
  w.f32(value);
  w.signed_varint(score);
  w.varint(count);
  w.u16(detail);
  w.boolean(flag);
}

bool GameResult::operator==(const GameResult& o) const {
  return std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(o.value) &&
         score == o.score && count == o.count && detail == o.detail && flag == o.flag;
}

Result<Presented> Presented::read(Reader& r) {
  std::uint8_t code;
  std::uint32_t number;
  TARVO2_READ(code, r.u8());
  TARVO2_READ(number, r.varint32());
  if (code != 0) return Presented{Code{code, number}};
  SpeechLine s{number, 0, 0};
  TARVO2_READ(s.first, read_i32(r, errors::speech_line));
  TARVO2_READ(s.second, read_i32(r, errors::speech_line));
  return Presented{s};
}

// Code 0 is reserved on the wire for SpeechLine, so a Code entry survives a round trip only when
// its code is nonzero.
void Presented::write(Writer& w) const {
  if (const auto* c = std::get_if<Code>(&entry)) {
    w.u8(c->code);
    w.varint(c->number);
  } else {
    const auto& s = std::get<SpeechLine>(entry);
    w.u8(0);
    w.varint(s.line);
    w.signed_varint(s.first);
    w.signed_varint(s.second);
  }
}

// One varint header packs the three counts and a flag. Bits 0-3 hold votes, 4-7 hold players, bit
// 8 holds the flag and 9-12 hold the presented count. Header 0x213 gives 3 votes, 1 player, flag 0
// and 1 presented entry.
Result<FactsNotes> FactsNotes::read(Reader& r) {
  std::uint32_t header;
  TARVO2_READ(header, r.varint32());
  const std::uint32_t vote_count = header & 0x0F;
  const std::uint32_t player_count = (header >> 4) & 0x0F;
  // Rejecting headers above 0x1FFF keeps any bit above 12 from being silently dropped, and it
  // limits the presented count to 0..15.
  if (header > 0x1FFF || vote_count > max_votes || player_count > max_players)
    return codec::fail(errors::facts_notes);
  const std::uint32_t presented_count = (header >> 9) & 0x0F;

  FactsNotes n;
  n.flag = (header >> 8) & 1;
  n.votes.reserve(vote_count);
  for (std::uint32_t i = 0; i < vote_count; ++i) {
    Vote v;
    // Votes inside notes carry a player byte ahead of the value, unlike the standalone Vote
    // message, which carries only the value.
    TARVO2_READ(v.player, read_slot(r, errors::player_out_of_range));
    TARVO2_READ(v.value, read_i32(r, errors::vote));
    n.votes.push_back(v);
  }
  n.players.reserve(player_count);
  for (std::uint32_t i = 0; i < player_count; ++i) {
    std::uint8_t p;
    TARVO2_READ(p, read_slot(r, errors::player_out_of_range));
    n.players.push_back(p);
  }
  n.presented.reserve(presented_count);
  for (std::uint32_t i = 0; i < presented_count; ++i) {
    Presented p;
    TARVO2_READ(p, Presented::read(r));
    n.presented.push_back(std::move(p));
  }
  return n;
}

// Each count is clamped to its maximum and the extra entries are dropped without error. For
// example, 2 votes, 3 players, flag set and 1 presented entry pack as 2 | 48 | 256 | 512 = 818.
void FactsNotes::write(Writer& w) const {
  const std::size_t nv = std::min(votes.size(), max_votes);
  const std::size_t np = std::min(players.size(), max_players);
  const std::size_t ns = std::min(presented.size(), max_presented);
  w.varint(nv | np << 4 | std::size_t(flag ? 1 : 0) << 8 | ns << 9);
  for (std::size_t i = 0; i < nv; ++i) {
    w.u8(votes[i].player);
    w.signed_varint(votes[i].value);
  }
  for (std::size_t i = 0; i < np; ++i) w.u8(players[i]);
  for (std::size_t i = 0; i < ns; ++i) presented[i].write(w);
}

// Reads a tick, a run length of 1..limits::max_run_length, one distance per baseline slot, then
// the payload. The payload takes every remaining byte with no length prefix, so a run must be the
// last thing in its message. This is why decode_body exempts its tag from the trailing-bytes
// check.
Result<FrameRun> read_run(Reader& r) {
  FrameRun run;
  TARVO2_READ(run.first_tick, r.varint32());
  TARVO2_READ(run.count, r.u8());
  if (run.count < 1 || run.count > limits::max_run_length) return codec::fail(errors::run_length);
  for (auto& baseline : run.baselines) {
    std::uint32_t distance;
    TARVO2_READ(distance, r.varint32());
    // Distance 0 means no baseline, and that slot keeps its default value. Any other distance is
    // subtracted in unsigned 32-bit arithmetic: first_tick 100 with distance 3 gives baseline 97.
    if (distance != 0) baseline = run.first_tick - distance;
  }
  ByteView rest = r.take_rest();
  run.payload.assign(rest.begin(), rest.end());
  return run;
}

Result<FrameRun> FrameRun::read(Reader& r) { return read_run(r); }

// Free function so that relays can write a run from its parts without first building a FrameRun.
void write_run(Writer& w, std::uint32_t first_tick, std::uint8_t count, const Baselines& baselines,
               ByteView payload) {
  w.varint(first_tick);
  w.u8(count);
  // Stores each baseline as its distance back from first_tick. A baseline equal to first_tick
  // becomes 0 and reads back as no baseline.
  for (const auto& baseline : baselines)
    w.varint(baseline ? static_cast<std::uint32_t>(first_tick - *baseline) : 0u);
  // Written raw, with no length, to match read_run's take_rest.
  w.raw(payload);
}

void FrameRun::write(Writer& w) const { write_run(w, first_tick, count, baselines, payload); }

// stat_b, like GameResult::value, is compared by bit pattern; the other fields use plain equality.
bool PlayerStats::operator==(const PlayerStats& o) const {
  return user_id == o.user_id && result == o.result && stat_a == o.stat_a &&
         std::bit_cast<std::uint32_t>(stat_b) == std::bit_cast<std::uint32_t>(o.stat_b) &&
         stat_c == o.stat_c && stat_d == o.stat_d;
}

// A null skater and an empty one compare equal, matching the wire form, where a null skater is
// written as an empty byte field and read back as an empty non-null buffer.
bool Skater::operator==(const Skater& o) const {
  static const Bytes empty;
  const Bytes& a = skater ? *skater : empty;
  const Bytes& b = o.skater ? *o.skater : empty;
  return user_id == o.user_id && a == b;
}

// Any value outside the three enumerators, for example one cast from a raw byte, falls through the
// switch to "unknown".
std::string_view play_now_mode_name(PlayNowMode mode) {
  switch (mode) {
    case PlayNowMode::Quick: return "Quick";
    case PlayNowMode::Custom: return "Custom";
    case PlayNowMode::Freeskate: return "Freeskate";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Client messages: reading (each reads the fields after the tag)
// ---------------------------------------------------------------------------

namespace {

// Tag type whose only role is to pick a read_kind overload. The overloads differ only in return
// type, so the message type has to be passed as an argument.
template <class T>
using Kind = std::type_identity<T>;

Result<SignIn> read_kind(Reader& r, Kind<SignIn>) {
  SignIn m;
  TARVO2_READ(m.nickname, r.string(limits::nickname));
  TARVO2_READ(m.version, r.string(limits::version));
  return m;
}

// The mode byte is checked against 0..2 before the cast, so m.mode only ever holds a named
// enumerator. challenge_type is checked as soon as it is read, so the remaining fields are skipped
// on failure.
Result<PlayNow> read_kind(Reader& r, Kind<PlayNow>) {
  PlayNow m;
  std::uint8_t mode;
  TARVO2_READ(mode, r.u8());
  if (mode > 2) return codec::fail(errors::play_now_mode);
  m.mode = static_cast<PlayNowMode>(mode);
  TARVO2_READ(m.matchmade, r.boolean());
  TARVO2_READ(m.challenge_type, r.u8());
  if (m.challenge_type > limits::max_challenge_type) return codec::fail(errors::challenge_type);
  TARVO2_READ(m.specific_challenge, r.boolean());
  TARVO2_READ(m.challenge_id, r.u64());
  TARVO2_READ(m.is_private, r.boolean());
  TARVO2_READ(m.create_new, r.boolean());
  TARVO2_READ(m.fallback_challenge_id, r.u64());
  TARVO2_READ(m.version, r.string(limits::version));
  return m;
}

// Used for every message type with no members: it reads no bytes, so any byte after the tag is
// then rejected as trailing.
template <class T>
  requires std::is_empty_v<T>
Result<T> read_kind(Reader&, Kind<T>) {
  return T{};
}

// The skater data is copied and capped at limits::skater bytes.
Result<SetSkater> read_kind(Reader& r, Kind<SetSkater>) {
  SetSkater m;
  TARVO2_READ(m.skater, read_owned_bytes(r, limits::skater));
  return m;
}

Result<HostCommand> read_kind(Reader& r, Kind<HostCommand>) {
  HostCommand m;
  TARVO2_READ(m.command, r.u8());
  TARVO2_READ(m.argument, r.u64());
  return m;
}

Result<SetNextChallenge> read_kind(Reader& r, Kind<SetNextChallenge>) {
  SetNextChallenge m;
  TARVO2_READ(m.attributes, GameAttributes::read(r));
  return m;
}

Result<ChangeChallenge> read_kind(Reader& r, Kind<ChangeChallenge>) {
  ChangeChallenge m;
  TARVO2_READ(m.challenge_type, r.u8());
  if (m.challenge_type > limits::max_challenge_type) return codec::fail(errors::challenge_type);
  TARVO2_READ(m.challenge_id, r.u64());
  return m;
}

Result<ReachedTick> read_kind(Reader& r, Kind<ReachedTick>) {
  ReachedTick m;
  TARVO2_READ(m.tick, r.varint32());
  return m;
}

Result<SubmitResult> read_kind(Reader& r, Kind<SubmitResult>) {
  SubmitResult m;
  TARVO2_READ(m.result, GameResult::read(r));
  return m;
}

// The notes sit between the two numbers and the data, so FactsNotes::read must consume exactly its
// own fields for the data length to be found.
Result<Facts> read_kind(Reader& r, Kind<Facts>) {
  Facts m;
  TARVO2_READ(m.number_a, r.varint32());
  TARVO2_READ(m.number_b, r.varint32());
  TARVO2_READ(m.notes, FactsNotes::read(r));
  TARVO2_READ(m.data, read_owned_bytes(r, limits::facts_data));
  return m;
}

Result<FrameRun> read_kind(Reader& r, Kind<FrameRun>) { return read_run(r); }

// The entry count is capped by limits::frame_acks. Each entry holds a slot from 0..7, a varint
// tick and a fixed 32-bit mask, and a bad slot fails the whole message.
Result<FrameAcks> read_kind(Reader& r, Kind<FrameAcks>) {
  FrameAcks m;
  std::size_t n;
  TARVO2_READ(n, r.len(limits::frame_acks));
  m.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    FrameAckEntry e;
    TARVO2_READ(e.slot, read_slot(r, errors::slot_out_of_range));
    TARVO2_READ(e.latest, r.varint32());
    TARVO2_READ(e.mask, r.u32());
    m.entries.push_back(e);
  }
  return m;
}

Result<Ping> read_kind(Reader& r, Kind<Ping>) {
  Ping m;
  TARVO2_READ(m.stamp, r.u64());
  return m;
}

Result<Vote> read_kind(Reader& r, Kind<Vote>) {
  Vote m;
  TARVO2_READ(m.value, read_i32(r, errors::vote));
  return m;
}

Result<Chat> read_kind(Reader& r, Kind<Chat>) {
  Chat m;
  TARVO2_READ(m.text, r.string(limits::chat));
  return m;
}

Result<JoinLobby> read_kind(Reader& r, Kind<JoinLobby>) {
  JoinLobby m;
  TARVO2_READ(m.game_id, r.u32());
  return m;
}

// Only kinds 0 and 1 reach the cast to ProposalKind; anything else fails with the proposal_type
// error.
Result<Activity> read_kind(Reader& r, Kind<Activity>) {
  Activity m;
  std::uint8_t kind;
  TARVO2_READ(kind, r.u8());
  if (kind > 1) return codec::fail(errors::proposal_type);
  m.kind = static_cast<ProposalKind>(kind);
  TARVO2_READ(m.activity, r.u64());
  return m;
}

Result<SetAvailableChallenges> read_kind(Reader& r, Kind<SetAvailableChallenges>) {
  SetAvailableChallenges m;
  TARVO2_READ(m.challenge_ids, read_u64_list(r, limits::available_challenges));
  return m;
}

Result<WaitingOn> read_kind(Reader& r, Kind<WaitingOn>) {
  WaitingOn m;
  TARVO2_READ(m.target, r.u64());
  TARVO2_READ(m.tick, r.u32());
  return m;
}

// ---------------------------------------------------------------------------
// Server messages: reading (the client side)
// ---------------------------------------------------------------------------

Result<PlayerInfo> read_player_info(Reader& r) {
  // Unlike the client side, the slot byte here is taken as is, without the 0..7 check of
  // read_slot.
  PlayerInfo p;
  TARVO2_READ(p.user_id, r.u64());
  TARVO2_READ(p.slot, r.u8());
  TARVO2_READ(p.name, r.string(unbounded));
  return p;
}

Result<LobbyInfo> read_lobby_info(Reader& r) {
  LobbyInfo l;
  TARVO2_READ(l.game_id, r.u32());
  TARVO2_READ(l.challenge_type, r.u8());
  TARVO2_READ(l.challenge_id, r.u64());
  TARVO2_READ(l.players, r.u8());
  TARVO2_READ(l.max_players, r.u8());
  TARVO2_READ(l.phase, r.u8());
  return l;
}

Result<PlayerStats> read_player_stats(Reader& r) {
  PlayerStats s;
  TARVO2_READ(s.user_id, r.u64());
  TARVO2_READ(s.result, GameResult::read(r));
  TARVO2_READ(s.stat_a, read_i32(r, errors::player_stats));
  TARVO2_READ(s.stat_b, r.f32());
  TARVO2_READ(s.stat_c, read_i32(r, errors::player_stats));
  TARVO2_READ(s.stat_d, read_i32(r, errors::player_stats));
  return s;
}

Result<SignedIn> read_kind(Reader& r, Kind<SignedIn>) {
  SignedIn m;
  TARVO2_READ(m.user_id, r.u64());
  return m;
}

Result<ReservedByte> read_kind(Reader& r, Kind<ReservedByte>) {
  ReservedByte m;
  TARVO2_READ(m.value, r.u8());
  return m;
}

Result<JoinResult> read_kind(Reader& r, Kind<JoinResult>) {
  JoinResult m;
  TARVO2_READ(m.code, r.u8());
  return m;
}

// Fields in order: game id, own slot, attributes (range-checked by GameAttributes::read), a
// counted player list, the phase byte and a counted list of participant ids.
Result<Joined> read_kind(Reader& r, Kind<Joined>) {
  Joined m;
  TARVO2_READ(m.game_id, r.u32());
  TARVO2_READ(m.slot, r.u8());
  TARVO2_READ(m.attributes, GameAttributes::read(r));
  std::size_t n;
  TARVO2_READ(n, r.len(unbounded));
  m.players.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlayerInfo p;
    TARVO2_READ(p, read_player_info(r));
    m.players.push_back(std::move(p));
  }
  TARVO2_READ(m.phase, r.u8());
  TARVO2_READ(m.participants, read_u64_list(r, unbounded));
  return m;
}

Result<AttributesChanged> read_kind(Reader& r, Kind<AttributesChanged>) {
  AttributesChanged m;
  TARVO2_READ(m.attributes, GameAttributes::read(r));
  return m;
}

Result<PrivacyChanged> read_kind(Reader& r, Kind<PrivacyChanged>) {
  PrivacyChanged m;
  TARVO2_READ(m.is_private, r.boolean());
  return m;
}

Result<PlayerJoined> read_kind(Reader& r, Kind<PlayerJoined>) {
  PlayerJoined m;
  TARVO2_READ(m.user_id, r.u64());
  TARVO2_READ(m.slot, r.u8());
  TARVO2_READ(m.name, r.string(unbounded));
  return m;
}

Result<PlayerLeft> read_kind(Reader& r, Kind<PlayerLeft>) {
  PlayerLeft m;
  TARVO2_READ(m.user_id, r.u64());
  TARVO2_READ(m.reason, r.u8());
  return m;
}

// The bytes are moved into a shared_ptr to const, so copies of this message share one buffer. A
// decoded Skater always has a non-null pointer, even when the field is empty.
Result<Skater> read_kind(Reader& r, Kind<Skater>) {
  Skater m;
  TARVO2_READ(m.user_id, r.u64());
  auto bytes = read_owned_bytes(r, unbounded);
  if (!bytes) return std::unexpected(bytes.error());
  m.skater = std::make_shared<const Bytes>(std::move(*bytes));
  return m;
}

// The slot array carries no count on the wire. Exactly one u64 is read for each element of
// m.slots, so resizing that array changes the format.
Result<ChallengeState> read_kind(Reader& r, Kind<ChallengeState>) {
  ChallengeState m;
  TARVO2_READ(m.stage, r.u8());
  TARVO2_READ(m.seed, r.u32());
  TARVO2_READ(m.challenge_number, r.u32());
  for (auto& slot : m.slots) TARVO2_READ(slot, r.u64());
  TARVO2_READ(m.activity, r.u64());
  return m;
}

Result<TickComplete> read_kind(Reader& r, Kind<TickComplete>) {
  TickComplete m;
  TARVO2_READ(m.tick, r.varint32());
  return m;
}

// Each PlayerStats is read in full before the next one; a failure in any entry fails the whole
// list.
Result<ChallengeResults> read_kind(Reader& r, Kind<ChallengeResults>) {
  ChallengeResults m;
  std::size_t n;
  TARVO2_READ(n, r.len(unbounded));
  m.stats.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlayerStats s;
    TARVO2_READ(s, read_player_stats(r));
    m.stats.push_back(s);
  }
  return m;
}

Result<ResultsFollowUp> read_kind(Reader& r, Kind<ResultsFollowUp>) {
  ResultsFollowUp m;
  TARVO2_READ(m.value, r.u8());
  TARVO2_READ(m.amount, r.u64());
  return m;
}

Result<ChallengeSelected> read_kind(Reader& r, Kind<ChallengeSelected>) {
  ChallengeSelected m;
  TARVO2_READ(m.challenge_type, r.u8());
  TARVO2_READ(m.challenge_id, r.u64());
  TARVO2_READ(m.countdown_ms, r.u32());
  return m;
}

Result<Removed> read_kind(Reader& r, Kind<Removed>) {
  Removed m;
  TARVO2_READ(m.reason, r.u8());
  return m;
}

Result<FactsRelay> read_kind(Reader& r, Kind<FactsRelay>) {
  FactsRelay m;
  TARVO2_READ(m.slot, r.u8());
  TARVO2_READ(m.number_a, r.varint32());
  TARVO2_READ(m.number_b, r.varint32());
  TARVO2_READ(m.notes, FactsNotes::read(r));
  TARVO2_READ(m.data, read_owned_bytes(r, unbounded));
  return m;
}

Result<FrameRunRelay> read_kind(Reader& r, Kind<FrameRunRelay>) {
  FrameRunRelay m;
  TARVO2_READ(m.slot, r.u8());
  TARVO2_READ(m.run, read_run(r));
  return m;
}

Result<FrameAck> read_kind(Reader& r, Kind<FrameAck>) {
  FrameAck m;
  TARVO2_READ(m.latest, r.varint32());
  TARVO2_READ(m.mask, r.u32());
  return m;
}

Result<Pong> read_kind(Reader& r, Kind<Pong>) {
  Pong m;
  TARVO2_READ(m.stamp, r.u64());
  return m;
}

Result<VoteRelay> read_kind(Reader& r, Kind<VoteRelay>) {
  VoteRelay m;
  TARVO2_READ(m.user_id, r.u64());
  TARVO2_READ(m.value, read_i32(r, errors::vote));
  return m;
}

Result<ChatLine> read_kind(Reader& r, Kind<ChatLine>) {
  ChatLine m;
  TARVO2_READ(m.user_id, r.u64());
  TARVO2_READ(m.text, r.string(unbounded));
  return m;
}

// The count is a single byte, so at most 255 entries can be decoded. Each entry has the fixed
// 16-byte layout of read_lobby_info.
Result<LobbyList> read_kind(Reader& r, Kind<LobbyList>) {
  LobbyList m;
  std::uint8_t n;
  TARVO2_READ(n, r.u8());
  m.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    LobbyInfo l;
    TARVO2_READ(l, read_lobby_info(r));
    m.entries.push_back(l);
  }
  return m;
}

Result<LeftChallenge> read_kind(Reader& r, Kind<LeftChallenge>) {
  LeftChallenge m;
  TARVO2_READ(m.user_id, r.u64());
  return m;
}

Result<ActivityUpdate> read_kind(Reader& r, Kind<ActivityUpdate>) {
  ActivityUpdate m;
  TARVO2_READ(m.kind, r.u8());
  TARVO2_READ(m.activity, r.u64());
  TARVO2_READ(m.user_id, r.u64());
  TARVO2_READ(m.ms, r.u32());
  return m;
}

// ---------------------------------------------------------------------------
// Writing (the fields after the tag)
// ---------------------------------------------------------------------------

template <class T>
  requires std::is_empty_v<T>
void write_kind(Writer&, const T&) {}

void write_kind(Writer& w, const SignIn& m) {
  w.string(m.nickname);
  w.string(m.version);
}

void write_kind(Writer& w, const PlayNow& m) {
  w.u8(static_cast<std::uint8_t>(m.mode));
  w.boolean(m.matchmade);
  w.u8(m.challenge_type);
  w.boolean(m.specific_challenge);
  w.u64(m.challenge_id);
  w.boolean(m.is_private);
  w.boolean(m.create_new);
  w.u64(m.fallback_challenge_id);
  w.string(m.version);
}

// SetSkater has no cap on the write side; a skater longer than limits::skater encodes but is
// rejected by read_kind.
void write_kind(Writer& w, const SetSkater& m) { w.bytes(m.skater); }

void write_kind(Writer& w, const HostCommand& m) {
  w.u8(m.command);
  w.u64(m.argument);
}

void write_kind(Writer& w, const SetNextChallenge& m) { m.attributes.write(w); }

void write_kind(Writer& w, const ChangeChallenge& m) {
  w.u8(m.challenge_type);
  w.u64(m.challenge_id);
}

void write_kind(Writer& w, const ReachedTick& m) { w.varint(m.tick); }
void write_kind(Writer& w, const SubmitResult& m) { m.result.write(w); }

void write_kind(Writer& w, const Facts& m) {
  w.varint(m.number_a);
  w.varint(m.number_b);
  m.notes.write(w);
  w.bytes(m.data);
}

void write_kind(Writer& w, const FrameRun& m) { m.write(w); }

void write_kind(Writer& w, const FrameAcks& m) {
  w.varint(m.entries.size());
  for (const auto& e : m.entries) {
    w.u8(e.slot);
    w.varint(e.latest);
    w.u32(e.mask);
  }
}

void write_kind(Writer& w, const Ping& m) { w.u64(m.stamp); }
void write_kind(Writer& w, const Vote& m) { w.signed_varint(m.value); }
void write_kind(Writer& w, const Chat& m) { w.string(m.text); }
void write_kind(Writer& w, const JoinLobby& m) { w.u32(m.game_id); }

void write_kind(Writer& w, const Activity& m) {
  w.u8(static_cast<std::uint8_t>(m.kind));
  w.u64(m.activity);
}

void write_kind(Writer& w, const SetAvailableChallenges& m) { write_u64_list(w, m.challenge_ids); }

void write_kind(Writer& w, const WaitingOn& m) {
  w.u64(m.target);
  w.u32(m.tick);
}

void write_kind(Writer& w, const SignedIn& m) { w.u64(m.user_id); }
void write_kind(Writer& w, const ReservedByte& m) { w.u8(m.value); }
void write_kind(Writer& w, const JoinResult& m) { w.u8(m.code); }

void write_kind(Writer& w, const Joined& m) {
  w.u32(m.game_id);
  w.u8(m.slot);
  m.attributes.write(w);
  w.varint(m.players.size());
  for (const auto& p : m.players) {
    w.u64(p.user_id);
    w.u8(p.slot);
    w.string(p.name);
  }
  w.u8(m.phase);
  write_u64_list(w, m.participants);
}

void write_kind(Writer& w, const AttributesChanged& m) { m.attributes.write(w); }
// Written as a plain 1 or 0 byte, which the reader's boolean() reads back.
void write_kind(Writer& w, const PrivacyChanged& m) { w.u8(m.is_private ? 1 : 0); }

void write_kind(Writer& w, const PlayerJoined& m) {
  w.u64(m.user_id);
  w.u8(m.slot);
  w.string(m.name);
}

void write_kind(Writer& w, const PlayerLeft& m) {
  w.u64(m.user_id);
  w.u8(m.reason);
}

// A null skater is written as a lone zero varint instead of a byte field. It decodes to an empty
// non-null buffer, which operator== treats as equal to null.
void write_kind(Writer& w, const Skater& m) {
  w.u64(m.user_id);
  if (m.skater)
    w.bytes(*m.skater);
  else
    w.varint(0);
}

// Writes one u64 per element of m.slots with no count, matching the fixed-length read.
void write_kind(Writer& w, const ChallengeState& m) {
  w.u8(m.stage);
  w.u32(m.seed);
  w.u32(m.challenge_number);
  for (auto slot : m.slots) w.u64(slot);
  w.u64(m.activity);
}

void write_kind(Writer& w, const TickComplete& m) { w.varint(m.tick); }

// The per-entry layout must match read_player_stats: user id, result, then stat_a to stat_d, with
// stat_b as a raw float.
void write_kind(Writer& w, const ChallengeResults& m) {
  w.varint(m.stats.size());
  for (const auto& s : m.stats) {
    w.u64(s.user_id);
    s.result.write(w);
    w.signed_varint(s.stat_a);
    w.f32(s.stat_b);
    w.signed_varint(s.stat_c);
    w.signed_varint(s.stat_d);
  }
}

void write_kind(Writer& w, const ResultsFollowUp& m) {
  w.u8(m.value);
  w.u64(m.amount);
}

void write_kind(Writer& w, const ChallengeSelected& m) {
  w.u8(m.challenge_type);
  w.u64(m.challenge_id);
  w.u32(m.countdown_ms);
}

void write_kind(Writer& w, const Removed& m) { w.u8(m.reason); }

void write_kind(Writer& w, const FactsRelay& m) {
  w.u8(m.slot);
  w.varint(m.number_a);
  w.varint(m.number_b);
  m.notes.write(w);
  w.bytes(m.data);
}

void write_kind(Writer& w, const FrameRunRelay& m) {
  w.u8(m.slot);
  m.run.write(w);
}

void write_kind(Writer& w, const FrameAck& m) {
  w.varint(m.latest);
  w.u32(m.mask);
}

void write_kind(Writer& w, const Pong& m) { w.u64(m.stamp); }

void write_kind(Writer& w, const VoteRelay& m) {
  w.u64(m.user_id);
  w.signed_varint(m.value);
}

void write_kind(Writer& w, const ChatLine& m) {
  w.u64(m.user_id);
  w.string(m.text);
}

// Entries beyond limits::lobby_list are dropped, and the count goes out as one byte, so it matches
// the reader's u8 count.
void write_kind(Writer& w, const LobbyList& m) {
  const std::size_t n = std::min(m.entries.size(), limits::lobby_list);
  w.u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& l = m.entries[i];
    w.u32(l.game_id);
    w.u8(l.challenge_type);
    w.u64(l.challenge_id);
    w.u8(l.players);
    w.u8(l.max_players);
    w.u8(l.phase);
  }
}

void write_kind(Writer& w, const LeftChallenge& m) { w.u64(m.user_id); }

void write_kind(Writer& w, const ActivityUpdate& m) {
  w.u8(m.kind);
  w.u64(m.activity);
  w.u64(m.user_id);
  w.u32(m.ms);
}

// ---------------------------------------------------------------------------
// Tag dispatch
// ---------------------------------------------------------------------------

template <class Body>
using BodyReader = Result<Body> (*)(Reader&);

// Builds the variant with in_place_index, not by type, so the alternative chosen is always the one
// at index I, equal to the wire tag.
template <class Body, std::size_t I>
Result<Body> read_alternative(Reader& r) {
  using T = std::variant_alternative_t<I, Body>;
  auto m = read_kind(r, Kind<T>{});
  if (!m) return std::unexpected(m.error());
  return Body(std::in_place_index<I>, std::move(*m));
}

template <class Body, std::size_t... I>
constexpr std::array<BodyReader<Body>, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<Body, I>...};
}

// Decodes a tag and its body; `unknown` is the text of a tag out of range and
// `open_ended` the tag whose last field runs to the end of the payload.
template <class Body>
Result<Body> decode_body(ByteView payload, const char* unknown, std::size_t open_ended) {
  // The table is built once, at compile time. Wire tags follow the order of the variant's
  // alternatives, so reordering them changes the protocol.
  static constexpr auto readers = make_readers<Body>(std::make_index_sequence<std::variant_size_v<Body>>{});
  Reader r(payload);
  auto tag = r.u8();
  if (!tag) return std::unexpected(tag.error());
  // Any tag at or beyond the number of alternatives is reported with the caller's `unknown` text.
  if (*tag >= readers.size()) return codec::fail(unknown);
  auto body = readers[*tag](r);
  if (!body) return std::unexpected(body.error());
  // Every other message must use up the payload exactly. The open-ended tag is exempt because its
  // reader has already taken the rest.
  if (*tag != open_ended && r.remaining() != 0) return codec::fail(errors::trailing_bytes);
  return body;
}

// A capacity that holds the whole encoded message in most cases, so that a
// fresh buffer is allocated once rather than grown byte by byte.
template <class T>
std::size_t size_hint(const T&) {
  return 128;
}
std::size_t size_hint(const SetSkater& m) { return 16 + m.skater.size(); }
std::size_t size_hint(const Facts& m) { return 160 + m.data.size(); }
std::size_t size_hint(const FrameRun& m) { return 32 + m.payload.size(); }
std::size_t size_hint(const SetAvailableChallenges& m) { return 16 + 8 * m.challenge_ids.size(); }
std::size_t size_hint(const Joined& m) {
  std::size_t n = 128 + 8 * m.participants.size();
  for (const auto& p : m.players) n += 16 + p.name.size();
  return n;
}
std::size_t size_hint(const Skater& m) { return 24 + (m.skater ? m.skater->size() : 0); }
std::size_t size_hint(const ChallengeResults& m) { return 16 + 48 * m.stats.size(); }
std::size_t size_hint(const FactsRelay& m) { return 160 + m.data.size(); }
std::size_t size_hint(const FrameRunRelay& m) { return 32 + m.run.payload.size(); }
std::size_t size_hint(const ChatLine& m) { return 24 + m.text.size(); }
// Each entry is exactly 16 bytes (4+1+8+1+1+1) and the 2 covers the tag and the count byte, so 3
// entries hint at 50. The clamp matches the write.
std::size_t size_hint(const LobbyList& m) {
  return 2 + 16 * std::min(m.entries.size(), limits::lobby_list);
}

// The tag is the active alternative's index cast to one byte, so each body variant must stay
// within 256 alternatives for tags to stay distinct.
template <class Body>
void encode_body(Writer& w, const Body& body) {
  w.u8(static_cast<std::uint8_t>(body.index()));
  std::visit([&w](const auto& m) { write_kind(w, m); }, body);
}

// The buffer is sized by the hint and moved into the Writer. into_bytes hands it back without a
// second copy when the hint was large enough.
template <class Body>
Bytes encode_fresh(const Body& body) {
  Bytes buffer;
  buffer.reserve(std::visit([](const auto& m) { return size_hint(m); }, body));
  Writer w(std::move(buffer));
  encode_body(w, body);
  return std::move(w).into_bytes();
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

Result<ClientMessage> ClientMessage::decode(ByteView payload) {
  // The static_assert ties the open-ended tag to the FrameRun alternative. Reordering ClientBody
  // then breaks the build instead of exempting the wrong message from the trailing-bytes check.
  constexpr std::size_t frame_run_tag = 13;
  static_assert(std::is_same_v<std::variant_alternative_t<frame_run_tag, ClientBody>, FrameRun>);
  auto body = decode_body<ClientBody>(payload, errors::unknown_client_message, frame_run_tag);
  if (!body) return std::unexpected(body.error());
  return ClientMessage(std::move(*body));
}

// Appends to a caller's Writer, so several messages can share one buffer. The overload below
// allocates a fresh one.
void ClientMessage::encode(Writer& w) const { encode_body(w, body); }

Bytes ClientMessage::encode() const { return encode_fresh(body); }

Result<ServerMessage> ServerMessage::decode(ByteView payload) {
  // Same guard as the client side, for the relayed run that ends every FrameRunRelay.
  constexpr std::size_t frame_run_relay_tag = 18;
  static_assert(
      std::is_same_v<std::variant_alternative_t<frame_run_relay_tag, ServerBody>, FrameRunRelay>);
  auto body = decode_body<ServerBody>(payload, errors::unknown_server_message, frame_run_relay_tag);
  if (!body) return std::unexpected(body.error());
  return ServerMessage(std::move(*body));
}

void ServerMessage::encode(Writer& w) const { encode_body(w, body); }

Bytes ServerMessage::encode() const { return encode_fresh(body); }

// Emits the same bytes as encoding a FrameRunRelay, without building one or copying the payload
// into it. The tag comes from the variant's index for that type, so it follows any reordering of
// ServerBody.
void write_frame_run_relay(Writer& w, std::uint8_t slot, std::uint32_t first_tick, std::uint8_t count,
                           const Baselines& baselines, ByteView payload) {
  w.u8(static_cast<std::uint8_t>(ServerBody(std::in_place_type<FrameRunRelay>).index()));
  w.u8(slot);
  write_run(w, first_tick, count, baselines, payload);
}

// Same technique as write_frame_run_relay, for a FrameAck written from two plain values.
void write_frame_ack(Writer& w, std::uint32_t latest, std::uint32_t mask) {
  w.u8(static_cast<std::uint8_t>(ServerBody(std::in_place_type<FrameAck>).index()));
  w.varint(latest);
  w.u32(mask);
}

// ---------------------------------------------------------------------------
// Text validators
// ---------------------------------------------------------------------------

namespace {
// Explicit ASCII ranges, which, unlike std::isalnum, do not depend on the current locale.
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
}  // namespace

// A nickname has 1..16 bytes, no leading or trailing space and only letters, digits, space,
// apostrophe, hyphen or underscore. It must also contain at least one letter or digit: "-_-"
// fails, "a b" passes, and inner double spaces are allowed.
bool valid_nickname(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  if (text.front() == ' ' || text.back() == ' ') return false;
  bool has_alnum = false;
  for (char c : text) {
    if (ascii_alnum(c))
      has_alnum = true;
    else if (c != ' ' && c != '\'' && c != '-' && c != '_')
      return false;
  }
  return has_alnum;
}

// Accepts only printable ASCII, bytes 32..126. Any byte of a multibyte UTF-8 character is at least
// 128 and fails, whether char is signed or not, thanks to the cast.
bool valid_chat(std::string_view text) {
  if (text.empty() || text.size() > limits::chat) return false;
  if (text.front() == ' ' || text.back() == ' ') return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) return false;
  }
  return true;
}

#undef TARVO2_READ

}  // namespace tarvo2::protocol
