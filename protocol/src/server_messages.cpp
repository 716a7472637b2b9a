#include "server_messages.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <utility>

#include "message_coding.hpp"

namespace tarvo2::protocol {

using codec::ByteView;
using codec::Bytes;
using codec::Reader;
using codec::Result;
using codec::Writer;

bool PlayerStats::operator==(const PlayerStats& o) const {
  return user_id == o.user_id && result == o.result && stat_a == o.stat_a &&
         std::bit_cast<std::uint32_t>(stat_b) == std::bit_cast<std::uint32_t>(o.stat_b) &&
         stat_c == o.stat_c && stat_d == o.stat_d;
}

bool Skater::operator==(const Skater& o) const {
  static const Bytes empty;
  const Bytes& a = skater ? *skater : empty;
  const Bytes& b = o.skater ? *o.skater : empty;
  return user_id == o.user_id && a == b;
}

namespace {

using detail::Kind;
using detail::read_i32;
using detail::read_owned_bytes;
using detail::read_u64_list;
using detail::size_hint;
using detail::write_u64_list;

// What a server sends is bounded only by the bytes that remain: its texts and
// lists come from records it already checked.
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Reading (the client side)
// ---------------------------------------------------------------------------

Result<PlayerInfo> read_player_info(Reader& r) {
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

Result<Skater> read_kind(Reader& r, Kind<Skater>) {
  Skater m;
  TARVO2_READ(m.user_id, r.u64());
  auto bytes = read_owned_bytes(r, unbounded);
  if (!bytes) return std::unexpected(bytes.error());
  m.skater = std::make_shared<const Bytes>(std::move(*bytes));
  return m;
}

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
// Writing (the fields after the tag; the server side)
// ---------------------------------------------------------------------------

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

void write_kind(Writer& w, const Skater& m) {
  w.u64(m.user_id);
  if (m.skater)
    w.bytes(*m.skater);
  else
    w.varint(0);
}

void write_kind(Writer& w, const ChallengeState& m) {
  w.u8(m.stage);
  w.u32(m.seed);
  w.u32(m.challenge_number);
  for (auto slot : m.slots) w.u64(slot);
  w.u64(m.activity);
}

void write_kind(Writer& w, const TickComplete& m) { w.varint(m.tick); }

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
std::size_t size_hint(const LobbyList& m) {
  return 2 + 16 * std::min(m.entries.size(), limits::lobby_list);
}

// This direction's kind coders, for the shared tag dispatch.
struct ServerKinds {
  template <class T>
  static Result<T> read(Reader& r) {
    return read_kind(r, Kind<T>{});
  }
  template <class T>
  static void write(Writer& w, const T& m) {
    write_kind(w, m);
  }
  template <class T>
  static std::size_t capacity(const T& m) {
    return size_hint(m);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

Result<ServerMessage> ServerMessage::decode(ByteView payload) {
  constexpr std::size_t frame_run_relay_tag = 18;
  static_assert(
      std::is_same_v<std::variant_alternative_t<frame_run_relay_tag, ServerBody>, FrameRunRelay>);
  auto body = detail::decode_body<ServerBody, ServerKinds>(
      payload, errors::unknown_server_message, frame_run_relay_tag);
  if (!body) return std::unexpected(body.error());
  return ServerMessage(std::move(*body));
}

void ServerMessage::encode(Writer& w) const { detail::encode_body<ServerKinds>(w, body); }

Bytes ServerMessage::encode() const { return detail::encode_fresh<ServerKinds>(body); }

void write_frame_run_relay(Writer& w, std::uint8_t slot, std::uint32_t first_tick, std::uint8_t count,
                           const Baselines& baselines, ByteView payload) {
  w.u8(static_cast<std::uint8_t>(ServerBody(std::in_place_type<FrameRunRelay>).index()));
  w.u8(slot);
  write_run(w, first_tick, count, baselines, payload);
}

void write_frame_ack(Writer& w, std::uint32_t latest, std::uint32_t mask) {
  w.u8(static_cast<std::uint8_t>(ServerBody(std::in_place_type<FrameAck>).index()));
  w.varint(latest);
  w.u32(mask);
}

}  // namespace tarvo2::protocol
