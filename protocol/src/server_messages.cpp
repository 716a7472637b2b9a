/*
 * Gives each server message and record its wire layout as a `fields` template, which
 * message_coding.hpp instantiates to read, write and measure. It also defines the two equality
 * operators that cannot be defaulted and the `ServerMessage` entry points. Decoding hands the
 * payload to `detail::decode_body` with the unknown-tag error and the FrameRunRelay tag. Encoding
 * appends the tag and fields through `detail::encode_body` or `encode_fresh`. The two free writers
 * append whole FrameRunRelay and FrameAck messages straight to a caller's writer.
 */
#include "server_messages.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <utility>

#include "message_coding.hpp"

namespace tarvo2::protocol {

using codec::Bytes;
using codec::ByteView;
using codec::Reader;
using codec::Result;
using codec::Writer;

bool PlayerStats::operator==(const PlayerStats& o) const {
  // The float is compared by bit pattern: a NaN equals a NaN with the same bits, and 0.0 differs
  // from -0.0. This matches what survives an encode and decode round trip.
  return user_id == o.user_id && result == o.result && stat_a == o.stat_a &&
         std::bit_cast<std::uint32_t>(stat_b) == std::bit_cast<std::uint32_t>(o.stat_b) && stat_c == o.stat_c &&
         stat_d == o.stat_d;
}

bool Skater::operator==(const Skater& o) const {
  // A null pointer is compared as this empty buffer, so null and an empty payload are equal, just
  // as both encode the same way.
  static const Bytes empty;
  const Bytes& a = skater ? *skater : empty;
  const Bytes& b = o.skater ? *o.skater : empty;
  return user_id == o.user_id && a == b;
}

using detail::unbounded;

// ---------------------------------------------------------------------------
// Fields, in wire order after the tag (message_coding.hpp reads, writes and
// measures them).
// ---------------------------------------------------------------------------

template <class Stream>
void PlayerInfo::fields(Stream& s) {
  s.u64(user_id);
  s.u8(slot);
  s.string(name, unbounded);
}

template <class Stream>
void LobbyInfo::fields(Stream& s) {
  s.u32(game_id);
  s.u8(challenge_type);
  s.u64(challenge_id);
  s.u8(players);
  s.u8(max_players);
  s.u8(phase);
}

template <class Stream>
void PlayerStats::fields(Stream& s) {
  s.u64(user_id);
  result.fields(s);
  // The error text given with each i32 belongs to this record, so a failure here reports the
  // player-stats error rather than a generic one.
  s.i32(stat_a, errors::player_stats);
  s.f32(stat_b);
  s.i32(stat_c, errors::player_stats);
  s.i32(stat_d, errors::player_stats);
}

template <class Stream>
void SignedIn::fields(Stream& s) {
  s.u64(user_id);
}

template <class Stream>
void ReservedByte::fields(Stream& s) {
  s.u8(value);
}

template <class Stream>
void JoinResult::fields(Stream& s) {
  s.u8(code);
}

template <class Stream>
void Joined::fields(Stream& s) {
  s.u32(game_id);
  s.u8(slot);
  attributes.fields(s);
  // Unlike LobbyList below, these lists take `unbounded` as their limit.
  s.list(players, unbounded);
  s.u8(phase);
  s.u64_list(participants, unbounded);
}

template <class Stream>
void AttributesChanged::fields(Stream& s) {
  attributes.fields(s);
}

template <class Stream>
void PrivacyChanged::fields(Stream& s) {
  s.boolean(is_private);
}

template <class Stream>
void PlayerJoined::fields(Stream& s) {
  s.u64(user_id);
  s.u8(slot);
  s.string(name, unbounded);
}

template <class Stream>
void PlayerLeft::fields(Stream& s) {
  s.u64(user_id);
  s.u8(reason);
}

template <class Stream>
void Skater::fields(Stream& s) {
  s.u64(user_id);
  s.shared_bytes(skater, unbounded);
}

template <class Stream>
void ChallengeState::fields(Stream& s) {
  s.u8(stage);
  s.u32(seed);
  s.u32(challenge_number);
  // Always eight u64 values in array order, with no count in front; unused slots go out as their
  // stored value.
  for (auto& slot : slots) s.u64(slot);
  s.u64(activity);
}

template <class Stream>
void TickComplete::fields(Stream& s) {
  // Varint on the wire, so small tick numbers take fewer bytes than a fixed u32.
  s.varint32(tick);
}

template <class Stream>
void ChallengeResults::fields(Stream& s) {
  s.list(stats, unbounded);
}

template <class Stream>
void ResultsFollowUp::fields(Stream& s) {
  s.u8(value);
  s.u64(amount);
}

template <class Stream>
void ChallengeSelected::fields(Stream& s) {
  s.u8(challenge_type);
  s.u64(challenge_id);
  s.u32(countdown_ms);
}

template <class Stream>
void Removed::fields(Stream& s) {
  s.u8(reason);
}

template <class Stream>
void FactsRelay::fields(Stream& s) {
  s.u8(slot);
  s.varint32(number_a);
  s.varint32(number_b);
  notes.fields(s);
  s.bytes(data, unbounded);
}

template <class Stream>
void FrameRunRelay::fields(Stream& s) {
  s.u8(slot);
  run.fields(s);
}

template <class Stream>
void FrameAck::fields(Stream& s) {
  s.varint32(latest);
  s.u32(mask);
}

template <class Stream>
void Pong::fields(Stream& s) {
  s.u64(stamp);
}

template <class Stream>
void VoteRelay::fields(Stream& s) {
  s.u64(user_id);
  s.i32(value, errors::vote);
}

template <class Stream>
void ChatLine::fields(Stream& s) {
  s.u64(user_id);
  s.string(text, unbounded);
}

// Only the first 64 entries are written, behind a one-byte count.
template <class Stream>
void LobbyList::fields(Stream& s) {
  s.short_list(entries, limits::lobby_list);
}

template <class Stream>
void LeftChallenge::fields(Stream& s) {
  s.u64(user_id);
}

template <class Stream>
void ActivityUpdate::fields(Stream& s) {
  s.u8(kind);
  s.u64(activity);
  s.u64(user_id);
  s.u32(ms);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

Result<ServerMessage> ServerMessage::decode(ByteView payload) {
  // The static_assert breaks the build if reordering ServerBody moves FrameRunRelay off index 18,
  // so this constant cannot drift from the variant.
  constexpr std::size_t frame_run_relay_tag = 18;
  static_assert(std::is_same_v<std::variant_alternative_t<frame_run_relay_tag, ServerBody>, FrameRunRelay>);
  auto body = detail::decode_body<ServerBody>(payload, errors::unknown_server_message, frame_run_relay_tag);
  // Only the error text is passed on; on success the decoded body is moved into the message.
  if (!body) return std::unexpected(body.error());
  return ServerMessage(std::move(*body));
}

void ServerMessage::encode(Writer& w) const { detail::encode_body(w, body); }

Bytes ServerMessage::encode() const { return detail::encode_fresh(body); }

void write_frame_run_relay(Writer& w, std::uint8_t slot, std::uint32_t first_tick, std::uint8_t count,
                           const Baselines& baselines, ByteView payload) {
  // `tag_of` yields FrameRunRelay's index in ServerBody, the same tag that `decode` dispatches on.
  w.u8(tag_of<FrameRunRelay, ServerBody>);
  w.u8(slot);
  write_run(w, first_tick, count, baselines, payload);
}

void write_frame_ack(Writer& w, std::uint32_t latest, std::uint32_t mask) {
  w.u8(tag_of<FrameAck, ServerBody>);
  // A temporary FrameAck sends the two values through `FrameAck::fields`, so this writer shares
  // the field order and varint coding of `latest` with normal encoding.
  detail::write_fields(w, FrameAck{latest, mask});
}

}  // namespace tarvo2::protocol
