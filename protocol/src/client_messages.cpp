/*
 * Gives each client message kind its field list, decodes and encodes whole messages by tag, and
 * checks nickname and chat texts. Each fields template names the fields once in wire order and is
 * run with whatever Stream detail code passes, so reading, writing and measuring follow the same
 * list. decode hands the ClientBody variant, its unknown-tag error and the frame run's tag to
 * detail::decode_body and wraps the body it returns.
 */
#include "client_messages.hpp"

#include <utility>

#include "message_coding.hpp"

namespace tarvo2::protocol {

using codec::Bytes;
using codec::ByteView;
using codec::Reader;
using codec::Result;
using codec::Writer;

// The switch names every enumerator; "unknown" covers a value outside them cast into the enum.
std::string_view play_now_mode_name(PlayNowMode mode) {
  switch (mode) {
    case PlayNowMode::Quick: return "Quick";
    case PlayNowMode::Custom: return "Custom";
    case PlayNowMode::Freeskate: return "Freeskate";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Fields, in wire order after the tag (message_coding.hpp reads, writes and
// measures them)
// ---------------------------------------------------------------------------

template <class Stream>
void SignIn::fields(Stream& s) {
  s.string(nickname, limits::nickname);
  s.string(version, limits::version);
}

template <class Stream>
void PlayNow::fields(Stream& s) {
  // The bound 2 equals the largest PlayNowMode value; a larger byte fails with
  // errors::play_now_mode.
  s.enumeration(mode, 2, errors::play_now_mode);
  s.boolean(matchmade);
  s.u8(challenge_type);
  // Checked right after the read, so a bad type fails before any later field is read, keeping the
  // first problem in wire order.
  s.check(challenge_type <= limits::max_challenge_type, errors::challenge_type);
  s.boolean(specific_challenge);
  s.u64(challenge_id);
  s.boolean(is_private);
  s.boolean(create_new);
  s.u64(fallback_challenge_id);
  s.string(version, limits::version);
}

template <class Stream>
void SetSkater::fields(Stream& s) {
  s.bytes(skater, limits::skater);
}

template <class Stream>
void HostCommand::fields(Stream& s) {
  s.u8(command);
  s.u64(argument);
}

template <class Stream>
void SetNextChallenge::fields(Stream& s) {
  attributes.fields(s);
}

template <class Stream>
void ChangeChallenge::fields(Stream& s) {
  s.u8(challenge_type);
  s.check(challenge_type <= limits::max_challenge_type, errors::challenge_type);
  s.u64(challenge_id);
}

template <class Stream>
void ReachedTick::fields(Stream& s) {
  // A varint here, unlike the fixed-width u32 fields in JoinLobby and WaitingOn.
  s.varint32(tick);
}

template <class Stream>
void SubmitResult::fields(Stream& s) {
  result.fields(s);
}

template <class Stream>
void Facts::fields(Stream& s) {
  s.varint32(number_a);
  s.varint32(number_b);
  notes.fields(s);
  // The byte block comes after notes, so its length bound applies only once the earlier fields
  // have read cleanly.
  s.bytes(data, limits::facts_data);
}

template <class Stream>
void FrameAckEntry::fields(Stream& s) {
  // The slot read is range-checked at once with errors::slot_out_of_range.
  s.slot(slot, errors::slot_out_of_range);
  s.varint32(latest);
  s.u32(mask);
}

template <class Stream>
void FrameAcks::fields(Stream& s) {
  // The entry count is bounded by limits::frame_acks before entries are read.
  s.list(entries, limits::frame_acks);
}

template <class Stream>
void Ping::fields(Stream& s) {
  s.u64(stamp);
}

template <class Stream>
void Vote::fields(Stream& s) {
  // Read as a signed 32-bit value; problems report errors::vote.
  s.i32(value, errors::vote);
}

template <class Stream>
void Chat::fields(Stream& s) {
  s.string(text, limits::chat);
}

template <class Stream>
void JoinLobby::fields(Stream& s) {
  s.u32(game_id);
}

template <class Stream>
void Activity::fields(Stream& s) {
  // The bound 1 equals Accept, the largest ProposalKind value.
  s.enumeration(kind, 1, errors::proposal_type);
  s.u64(activity);
}

template <class Stream>
void SetAvailableChallenges::fields(Stream& s) {
  s.u64_list(challenge_ids, limits::available_challenges);
}

template <class Stream>
void WaitingOn::fields(Stream& s) {
  s.u64(target);
  s.u32(tick);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

Result<ClientMessage> ClientMessage::decode(ByteView payload) {
  // The static_assert ties this number to FrameRun's position in ClientBody, so reordering the
  // variant stops the build instead of sending the wrong kind down the run-to-end path.
  constexpr std::size_t frame_run_tag = 13;
  static_assert(std::is_same_v<std::variant_alternative_t<frame_run_tag, ClientBody>, FrameRun>);
  auto body = detail::decode_body<ClientBody>(payload, errors::unknown_client_message, frame_run_tag);
  // A failure passes its error through unchanged.
  if (!body) return std::unexpected(body.error());
  return ClientMessage(std::move(*body));
}

void ClientMessage::encode(Writer& w) const { detail::encode_body(w, body); }

// Returns a fresh buffer; the Writer overload appends to an existing one.
Bytes ClientMessage::encode() const { return detail::encode_fresh(body); }

// ---------------------------------------------------------------------------
// Text validators
// ---------------------------------------------------------------------------

namespace {
// A fixed ASCII test: unlike std::isalnum it does not depend on the locale, and bytes above 127
// never pass.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool valid_nickname(std::string_view text) {
  // The 16-byte cap is literal here, so a SignIn that decodes with a longer nickname still fails
  // this check.
  if (text.empty() || text.size() > 16) return false;
  // "O'Neil" passes; " Ann" fails on the leading space; "--" fails because it has no letter or
  // digit.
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
    // Casting to unsigned char makes bytes of 128 and above compare as large values, so they are
    // refused along with control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) return false;
  }
  return true;
}

}  // namespace tarvo2::protocol
