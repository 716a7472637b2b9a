// Game protocol: every message a game client sends to the server
// (`ClientMessage`, tags 0..24) and every message the server sends back
// (`ServerMessage`, tags 0..26), with the records carried inside them.
//
// A message is one endpoint payload: a tag byte, then the kind's fields in a
// fixed order, written with the binary codec, nothing after the last field.
// Both directions decode and encode, so the project's own client speaks the
// whole protocol with the same code the server uses.
//
// Decoding is pure and allocation-safe: every length and count is checked
// against its maximum and against the bytes that remain before anything is
// reserved, and the first problem in wire order decides the error text.
// Encoding cannot fail; list caps are applied by the encoder itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec.hpp"

namespace tarvo2::protocol {

// The fixed error texts of message decoding (beside the codec's own).
namespace errors {
inline constexpr const char* unknown_client_message = "unknown client message";
inline constexpr const char* trailing_bytes = "trailing bytes";
inline constexpr const char* play_now_mode = "play now mode";
inline constexpr const char* challenge_type = "challenge type";
inline constexpr const char* slot_out_of_range = "slot out of range";
inline constexpr const char* proposal_type = "proposal type";
inline constexpr const char* game_attributes_out_of_range = "game attributes out of range";
inline constexpr const char* score = "score";
inline constexpr const char* facts_notes = "facts notes";
inline constexpr const char* player_out_of_range = "player out of range";
inline constexpr const char* vote = "vote";
inline constexpr const char* speech_line = "speech line";
inline constexpr const char* run_length = "run length";
// Only raised when decoding what a server sent (the client side).
inline constexpr const char* unknown_server_message = "unknown server message";
inline constexpr const char* player_stats = "player stats";
}  // namespace errors

// Maxima of the length-prefixed fields of client messages (bytes or elements).
namespace limits {
inline constexpr std::size_t nickname = 64;
inline constexpr std::size_t version = 64;
inline constexpr std::size_t skater = 131072;
inline constexpr std::size_t facts_data = 16384;
inline constexpr std::size_t frame_acks = 8;
inline constexpr std::size_t chat = 200;
inline constexpr std::size_t available_challenges = 4096;
inline constexpr std::size_t lobby_list = 64;
inline constexpr std::uint8_t max_challenge_type = 8;  // free skating
inline constexpr std::uint8_t max_run_length = 8;
}  // namespace limits

// The challenge types of GameAttributes::challenge_type.
namespace challenge_type {
inline constexpr std::uint8_t score_attack = 0;
inline constexpr std::uint8_t trick_hunt = 1;
inline constexpr std::uint8_t line = 2;
inline constexpr std::uint8_t combo_run = 3;
inline constexpr std::uint8_t gap_hunt = 4;
inline constexpr std::uint8_t race = 5;
inline constexpr std::uint8_t distance = 6;
inline constexpr std::uint8_t horse = 7;
// Free skating: no challenge, only activities the members accept.
inline constexpr std::uint8_t free_skating = 8;
}  // namespace challenge_type

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The attributes of a game. Same layout in both directions.
struct GameAttributes {
  std::string version;                // text <= 64
  std::uint8_t challenge_type = challenge_type::free_skating;  // 0..8
  std::uint64_t challenge_id = 0;
  bool is_private = false;
  std::uint8_t max_players = 8;       // 1..8
  bool matchmade = false;

  // Reads all six fields, then range-checks challenge_type and max_players
  // ("game attributes out of range").
  static codec::Result<GameAttributes> read(codec::Reader& r);
  void write(codec::Writer& w) const;
  bool operator==(const GameAttributes&) const = default;
};

// One player's result of a challenge, relayed unchanged.
struct GameResult {
  float value = 0.0f;  // any bit pattern, kept bit for bit
  std::int32_t score = 0;
  std::uint32_t count = 0;
  std::uint16_t detail = 0;
  bool flag = false;

  static codec::Result<GameResult> read(codec::Reader& r);
  void write(codec::Writer& w) const;
  // Compares `value` by bit pattern, so NaNs compare as they travel.
  bool operator==(const GameResult& o) const;
};

// The two forms of a `Presented` entry (declared outside it so that they are
// complete, default member initialisers included, where the variant needs
// them).
// A non-zero code byte and a number.
struct PresentedCode {
  std::uint8_t code = 1;  // never 0 (0 marks a speech line on the wire)
  std::uint32_t number = 0;
  bool operator==(const PresentedCode&) const = default;
};
// Code byte 0: a speech line and two values.
struct PresentedSpeechLine {
  std::uint32_t line = 0;
  std::int32_t first = 0;
  std::int32_t second = 0;
  bool operator==(const PresentedSpeechLine&) const = default;
};

// One entry of the presented list of `FactsNotes`.
struct Presented {
  using Code = PresentedCode;
  using SpeechLine = PresentedSpeechLine;
  std::variant<Code, SpeechLine> entry;

  static codec::Result<Presented> read(codec::Reader& r);
  // REQUIRES: a Code entry's code is not 0.
  void write(codec::Writer& w) const;
  bool operator==(const Presented&) const = default;
};

// Game-state notes one participant sends the others of a running challenge.
// Header varint: vote count in bits 0..3, player count in bits 4..7, `flag`
// in bit 8, presented count in bits 9..12.
struct FactsNotes {
  struct Vote {
    std::uint8_t player = 0;  // 0..7
    std::int32_t value = 0;
    bool operator==(const Vote&) const = default;
  };
  static constexpr std::size_t max_votes = 8;
  static constexpr std::size_t max_players = 8;
  static constexpr std::size_t max_presented = 15;

  std::vector<Vote> votes;
  std::vector<std::uint8_t> players;  // each 0..7
  bool flag = false;
  std::vector<Presented> presented;

  static codec::Result<FactsNotes> read(codec::Reader& r);
  // Writes at most the first 8 votes, 8 players and 15 presented entries,
  // with a header that counts what was written; a record that was read is
  // re-written byte for byte.
  void write(codec::Writer& w) const;
  bool operator==(const FactsNotes&) const = default;
};

// The four baselines of a frame run, as ticks, in the order newest, older,
// newest sample, older sample. On the wire each is carried as the distance
// first tick - baseline tick (mod 2^32), 0 meaning absent, so a baseline is
// always a tick other than the first tick.
using Baselines = std::array<std::optional<std::uint32_t>, 4>;

// One run of 1..8 range-coded frames: the content of the client's
// `FrameRun` and of the run inside `FrameRunRelay`. The payload is handed to
// the frame decoder as is; this layer never looks inside it.
struct FrameRun {
  std::uint32_t first_tick = 0;
  std::uint8_t count = 1;  // 1..8
  Baselines baselines{};
  codec::Bytes payload;  // runs to the end of the message on the wire

  // Reads the header and takes every remaining byte as the payload.
  static codec::Result<FrameRun> read(codec::Reader& r);
  void write(codec::Writer& w) const;
  bool operator==(const FrameRun&) const = default;
};

// The frame-run reader of `FrameRun` and `FrameRunRelay`.
codec::Result<FrameRun> read_run(codec::Reader& r);
// Appends a run header (first tick, count, the four baseline distances) and
// the payload with no length prefix.
void write_run(codec::Writer& w, std::uint32_t first_tick, std::uint8_t count,
               const Baselines& baselines, codec::ByteView payload);

// One player of a game, as the server lists it.
struct PlayerInfo {
  std::uint64_t user_id = 0;
  std::uint8_t slot = 0;
  std::string name;
  bool operator==(const PlayerInfo&) const = default;
};

// One game of the lobby list.
struct LobbyInfo {
  std::uint32_t game_id = 0;
  std::uint8_t challenge_type = 0;
  std::uint64_t challenge_id = 0;
  std::uint8_t players = 0;  // member count, capped at 255
  std::uint8_t max_players = 0;
  std::uint8_t phase = 0;  // 0 lobby, 1 loading, 2 playing, 3 results or intermission
  bool operator==(const LobbyInfo&) const = default;
};

// One participant's line of the challenge results.
struct PlayerStats {
  std::uint64_t user_id = 0;
  GameResult result;
  std::int32_t stat_a = 0;
  float stat_b = 0.0f;
  std::int32_t stat_c = -1;
  std::int32_t stat_d = 0;
  // Compares stat_b by bit pattern.
  bool operator==(const PlayerStats& o) const;
};

// ---------------------------------------------------------------------------
// Client messages (client to server), in tag order
// ---------------------------------------------------------------------------

enum class PlayNowMode : std::uint8_t { Quick = 0, Custom = 1, Freeskate = 2 };
// "Quick", "Custom" or "Freeskate".
std::string_view play_now_mode_name(PlayNowMode mode);

enum class ProposalKind : std::uint8_t { Propose = 0, Accept = 1 };

struct SignIn {  // 0
  std::string nickname;  // text <= 64
  std::string version;   // text <= 64
  bool operator==(const SignIn&) const = default;
};
struct PlayNow {  // 1
  PlayNowMode mode = PlayNowMode::Quick;
  bool matchmade = false;
  std::uint8_t challenge_type = 0;  // 0..8
  bool specific_challenge = false;
  std::uint64_t challenge_id = 0;
  bool is_private = false;
  bool create_new = false;
  std::uint64_t fallback_challenge_id = 0;
  std::string version;  // text <= 64
  bool operator==(const PlayNow&) const = default;
};
struct Ignored {  // 2
  bool operator==(const Ignored&) const = default;
};
struct LeaveGame {  // 3
  bool operator==(const LeaveGame&) const = default;
};
struct SetSkater {  // 4
  codec::Bytes skater;  // bytes <= 131072
  bool operator==(const SetSkater&) const = default;
};
struct HostCommand {  // 5
  static constexpr std::uint8_t start = 1;
  static constexpr std::uint8_t privacy = 3;
  static constexpr std::uint8_t kick = 4;
  std::uint8_t command = 0;  // not range-checked here
  std::uint64_t argument = 0;
  bool operator==(const HostCommand&) const = default;
};
struct SetNextChallenge {  // 6
  GameAttributes attributes;
  bool operator==(const SetNextChallenge&) const = default;
};
struct ChangeChallenge {  // 7
  std::uint8_t challenge_type = 0;  // 0..8
  std::uint64_t challenge_id = 0;
  bool operator==(const ChangeChallenge&) const = default;
};
struct Loaded {  // 8
  bool operator==(const Loaded&) const = default;
};
struct ReachedTick {  // 9
  std::uint32_t tick = 0;
  bool operator==(const ReachedTick&) const = default;
};
struct Finished {  // 10
  bool operator==(const Finished&) const = default;
};
struct SubmitResult {  // 11
  GameResult result;
  bool operator==(const SubmitResult&) const = default;
};
struct Facts {  // 12
  std::uint32_t number_a = 0;
  std::uint32_t number_b = 0;
  FactsNotes notes;
  codec::Bytes data;  // bytes <= 16384
  bool operator==(const Facts&) const = default;
};
// FrameRun (13) is the record above.
struct FrameAckEntry {
  std::uint8_t slot = 0;  // 0..7
  std::uint32_t latest = 0;
  std::uint32_t mask = 0;
  bool operator==(const FrameAckEntry&) const = default;
};
struct FrameAcks {  // 14
  std::vector<FrameAckEntry> entries;  // at most 8
  bool operator==(const FrameAcks&) const = default;
};
struct Ping {  // 15
  std::uint64_t stamp = 0;
  bool operator==(const Ping&) const = default;
};
struct Vote {  // 16
  std::int32_t value = 0;
  bool operator==(const Vote&) const = default;
};
struct KeepAlive {  // 17
  bool operator==(const KeepAlive&) const = default;
};
struct Chat {  // 18
  std::string text;  // text <= 200
  bool operator==(const Chat&) const = default;
};
struct ListLobbies {  // 19
  bool operator==(const ListLobbies&) const = default;
};
struct JoinLobby {  // 20
  std::uint32_t game_id = 0;  // fixed width
  bool operator==(const JoinLobby&) const = default;
};
struct LeaveChallenge {  // 21
  bool operator==(const LeaveChallenge&) const = default;
};
struct Activity {  // 22
  ProposalKind kind = ProposalKind::Propose;
  std::uint64_t activity = 0;
  bool operator==(const Activity&) const = default;
};
struct SetAvailableChallenges {  // 23
  std::vector<std::uint64_t> challenge_ids;  // at most 4096
  bool operator==(const SetAvailableChallenges&) const = default;
};
struct WaitingOn {  // 24
  std::uint64_t target = 0;  // a user id
  std::uint32_t tick = 0;    // fixed width
  bool operator==(const WaitingOn&) const = default;
};

// The tag of the kind T within a direction's variant: its index there, so
// that dispatch names kinds by their types and never by bare numbers.
template <class T, class Body>
struct TagOf;
template <class T, class... Kinds>
struct TagOf<T, std::variant<Kinds...>> {
  static_assert((std::is_same_v<T, Kinds> || ...), "not a kind of this direction");
  static constexpr std::uint8_t value = [] {
    std::uint8_t index = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Kinds>, index += found ? 0 : 1), ...);
    return index;
  }();
};
template <class T, class Body>
inline constexpr std::uint8_t tag_of = TagOf<T, Body>::value;

// One message of either direction: one of its direction's kinds, the
// variant's index being the tag. Converts from any kind.
template <class Body>
struct Tagged {
  Body body;

  Tagged() = default;
  template <class T>
    requires(!std::is_base_of_v<Tagged, std::remove_cvref_t<T>> && std::is_constructible_v<Body, T &&>)
  Tagged(T&& kind) : body(std::forward<T>(kind)) {}

  std::uint8_t tag() const { return static_cast<std::uint8_t>(body.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&body);
  }

  bool operator==(const Tagged&) const = default;
};

// The variant's index is the tag.
using ClientBody =
    std::variant<SignIn, PlayNow, Ignored, LeaveGame, SetSkater, HostCommand, SetNextChallenge,
                 ChangeChallenge, Loaded, ReachedTick, Finished, SubmitResult, Facts, FrameRun,
                 FrameAcks, Ping, Vote, KeepAlive, Chat, ListLobbies, JoinLobby, LeaveChallenge,
                 Activity, SetAvailableChallenges, WaitingOn>;
static_assert(std::variant_size_v<ClientBody> == 25);

struct ClientMessage : Tagged<ClientBody> {
  using Tagged::Tagged;

  // Decodes one complete payload. Fails with the first problem in wire
  // order; nothing of a half-read message survives.
  static codec::Result<ClientMessage> decode(codec::ByteView payload);
  // Appends the tag and the fields.
  void encode(codec::Writer& w) const;
  codec::Bytes encode() const;

  bool operator==(const ClientMessage&) const = default;
};

// A nickname: 1..16 bytes of ASCII letters, digits, spaces, apostrophes,
// hyphens and underscores, no space at either end, at least one letter or
// digit.
bool valid_nickname(std::string_view text);
// A chat line: 1..200 bytes of printable ASCII (32..126), no space at either
// end.
bool valid_chat(std::string_view text);

// ---------------------------------------------------------------------------
// Server messages (server to client), in tag order
// ---------------------------------------------------------------------------

struct SignedIn {  // 0
  std::uint64_t user_id = 0;
  bool operator==(const SignedIn&) const = default;
};
struct ReservedByte {  // 1: defined for the client, never sent by this server
  std::uint8_t value = 0;
  bool operator==(const ReservedByte&) const = default;
};
struct JoinResult {  // 2
  static constexpr std::uint8_t joining = 0;  // a Joined follows
  static constexpr std::uint8_t refused = 1;
  static constexpr std::uint8_t full = 4;  // full or private
  std::uint8_t code = 0;
  bool operator==(const JoinResult&) const = default;
};
struct Joined {  // 3
  std::uint32_t game_id = 0;
  std::uint8_t slot = 0;  // the receiver's own slot
  GameAttributes attributes;
  std::vector<PlayerInfo> players;
  std::uint8_t phase = 0;
  std::vector<std::uint64_t> participants;  // empty in the lobby
  bool operator==(const Joined&) const = default;
};
struct AttributesChanged {  // 4
  GameAttributes attributes;
  bool operator==(const AttributesChanged&) const = default;
};
struct PrivacyChanged {  // 5
  bool is_private = false;  // a u8, 0 or 1
  bool operator==(const PrivacyChanged&) const = default;
};
struct PlayerJoined {  // 6
  std::uint64_t user_id = 0;
  std::uint8_t slot = 0;
  std::string name;
  bool operator==(const PlayerJoined&) const = default;
};
struct PlayerLeft {  // 7
  std::uint64_t user_id = 0;
  std::uint8_t reason = 0;
  bool operator==(const PlayerLeft&) const = default;
};
struct Skater {  // 8
  std::uint64_t user_id = 0;
  // Shared with the member that holds it; null encodes as empty.
  std::shared_ptr<const codec::Bytes> skater;
  // Compares the skater bytes, not the pointers.
  bool operator==(const Skater& o) const;
};
struct ChallengeState {  // 9
  static constexpr std::uint8_t lobby = 0;
  static constexpr std::uint8_t loading = 1;
  static constexpr std::uint8_t started = 2;
  std::uint8_t stage = 0;
  std::uint32_t seed = 0;
  std::uint32_t challenge_number = 0;
  std::array<std::uint64_t, 8> slots{};  // participants' user ids, packed, then 0
  std::uint64_t activity = 0;
  bool operator==(const ChallengeState&) const = default;
};
struct TickComplete {  // 10
  std::uint32_t tick = 0;  // a varint on the wire
  bool operator==(const TickComplete&) const = default;
};
struct RoundFinishing {  // 11
  bool operator==(const RoundFinishing&) const = default;
};
struct ChallengeResults {  // 12
  std::vector<PlayerStats> stats;
  bool operator==(const ChallengeResults&) const = default;
};
struct ResultsFollowUp {  // 13
  std::uint8_t value = 4;
  std::uint64_t amount = 4;
  bool operator==(const ResultsFollowUp&) const = default;
};
struct ResultsClosed {  // 14
  bool operator==(const ResultsClosed&) const = default;
};
struct ChallengeSelected {  // 15
  std::uint8_t challenge_type = 0;
  std::uint64_t challenge_id = 0;
  std::uint32_t countdown_ms = 2000;
  bool operator==(const ChallengeSelected&) const = default;
};
struct Removed {  // 16
  static constexpr std::uint8_t kicked = 4;
  static constexpr std::uint8_t inactivity = 5;
  std::uint8_t reason = 0;
  bool operator==(const Removed&) const = default;
};
struct FactsRelay {  // 17
  std::uint8_t slot = 0;
  std::uint32_t number_a = 0;
  std::uint32_t number_b = 0;
  FactsNotes notes;
  codec::Bytes data;
  bool operator==(const FactsRelay&) const = default;
};
struct FrameRunRelay {  // 18
  std::uint8_t slot = 0;
  FrameRun run;
  bool operator==(const FrameRunRelay&) const = default;
};
struct FrameAck {  // 19
  std::uint32_t latest = 0;  // a varint on the wire
  std::uint32_t mask = 0;
  bool operator==(const FrameAck&) const = default;
};
struct Pong {  // 20
  std::uint64_t stamp = 0;
  bool operator==(const Pong&) const = default;
};
struct VoteRelay {  // 21
  std::uint64_t user_id = 0;
  std::int32_t value = 0;
  bool operator==(const VoteRelay&) const = default;
};
struct InWorld {  // 22
  bool operator==(const InWorld&) const = default;
};
struct ChatLine {  // 23
  std::uint64_t user_id = 0;
  std::string text;
  bool operator==(const ChatLine&) const = default;
};
struct LobbyList {  // 24
  // Only the first 64 entries are written.
  std::vector<LobbyInfo> entries;
  bool operator==(const LobbyList&) const = default;
};
struct LeftChallenge {  // 25
  std::uint64_t user_id = 0;
  bool operator==(const LeftChallenge&) const = default;
};
struct ActivityUpdate {  // 26
  static constexpr std::uint8_t accepted = 1;
  static constexpr std::uint8_t proposed = 2;
  static constexpr std::uint8_t not_accepted = 3;
  static constexpr std::uint8_t launched_without_you = 4;
  std::uint8_t kind = 0;
  std::uint64_t activity = 0;
  std::uint64_t user_id = 0;
  std::uint32_t ms = 0;
  bool operator==(const ActivityUpdate&) const = default;
};

// The variant's index is the tag.
using ServerBody =
    std::variant<SignedIn, ReservedByte, JoinResult, Joined, AttributesChanged, PrivacyChanged,
                 PlayerJoined, PlayerLeft, Skater, ChallengeState, TickComplete, RoundFinishing,
                 ChallengeResults, ResultsFollowUp, ResultsClosed, ChallengeSelected, Removed,
                 FactsRelay, FrameRunRelay, FrameAck, Pong, VoteRelay, InWorld, ChatLine,
                 LobbyList, LeftChallenge, ActivityUpdate>;
static_assert(std::variant_size_v<ServerBody> == 27);

struct ServerMessage : Tagged<ServerBody> {
  using Tagged::Tagged;

  // Appends the tag and the fields to the writer (which may be a reused
  // buffer). Cannot fail.
  void encode(codec::Writer& w) const;
  codec::Bytes encode() const;
  // Decodes what a server sent (used by the project's own client).
  static codec::Result<ServerMessage> decode(codec::ByteView payload);

  bool operator==(const ServerMessage&) const = default;
};

// Hot-path writers of the per-run messages, appending a whole message (tag
// included) to a caller's writer without building a ServerMessage first.
void write_frame_run_relay(codec::Writer& w, std::uint8_t slot, std::uint32_t first_tick,
                           std::uint8_t count, const Baselines& baselines,
                           codec::ByteView payload);
void write_frame_ack(codec::Writer& w, std::uint32_t latest, std::uint32_t mask);

}  // namespace tarvo2::protocol
