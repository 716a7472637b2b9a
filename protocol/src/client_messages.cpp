#include "client_messages.hpp"

#include <utility>

#include "message_coding.hpp"

namespace tarvo2::protocol {

using codec::ByteView;
using codec::Bytes;
using codec::Reader;
using codec::Result;
using codec::Writer;

std::string_view play_now_mode_name(PlayNowMode mode) {
  switch (mode) {
    case PlayNowMode::Quick: return "Quick";
    case PlayNowMode::Custom: return "Custom";
    case PlayNowMode::Freeskate: return "Freeskate";
  }
  return "unknown";
}

namespace {

using detail::Kind;
using detail::read_i32;
using detail::read_owned_bytes;
using detail::read_slot;
using detail::read_u64_list;
using detail::size_hint;
using detail::write_u64_list;

// ---------------------------------------------------------------------------
// Reading (the fields after the tag; the server side)
// ---------------------------------------------------------------------------

Result<SignIn> read_kind(Reader& r, Kind<SignIn>) {
  SignIn m;
  TARVO2_READ(m.nickname, r.string(limits::nickname));
  TARVO2_READ(m.version, r.string(limits::version));
  return m;
}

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

Result<Facts> read_kind(Reader& r, Kind<Facts>) {
  Facts m;
  TARVO2_READ(m.number_a, r.varint32());
  TARVO2_READ(m.number_b, r.varint32());
  TARVO2_READ(m.notes, FactsNotes::read(r));
  TARVO2_READ(m.data, read_owned_bytes(r, limits::facts_data));
  return m;
}

Result<FrameRun> read_kind(Reader& r, Kind<FrameRun>) { return read_run(r); }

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
// Writing (the fields after the tag; the client side)
// ---------------------------------------------------------------------------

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

std::size_t size_hint(const SetSkater& m) { return 16 + m.skater.size(); }
std::size_t size_hint(const Facts& m) { return 160 + m.data.size(); }
std::size_t size_hint(const FrameRun& m) { return 32 + m.payload.size(); }
std::size_t size_hint(const SetAvailableChallenges& m) { return 16 + 8 * m.challenge_ids.size(); }

// This direction's kind coders, for the shared tag dispatch.
struct ClientKinds {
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

Result<ClientMessage> ClientMessage::decode(ByteView payload) {
  constexpr std::size_t frame_run_tag = 13;
  static_assert(std::is_same_v<std::variant_alternative_t<frame_run_tag, ClientBody>, FrameRun>);
  auto body = detail::decode_body<ClientBody, ClientKinds>(
      payload, errors::unknown_client_message, frame_run_tag);
  if (!body) return std::unexpected(body.error());
  return ClientMessage(std::move(*body));
}

void ClientMessage::encode(Writer& w) const { detail::encode_body<ClientKinds>(w, body); }

Bytes ClientMessage::encode() const { return detail::encode_fresh<ClientKinds>(body); }

// ---------------------------------------------------------------------------
// Text validators
// ---------------------------------------------------------------------------

namespace {
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
}  // namespace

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

bool valid_chat(std::string_view text) {
  if (text.empty() || text.size() > limits::chat) return false;
  if (text.front() == ' ' || text.back() == ' ') return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) return false;
  }
  return true;
}

}  // namespace tarvo2::protocol
