// Every message the server sends a game client (`ServerMessage`, tags
// 0..26), the records only they carry, and the hot-path writers of the
// per-run messages.
//
// The server encodes them once per message and shares the bytes among the
// receivers; the project's own client decodes them with the same code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "message_records.hpp"
#include "tagged_message.hpp"

namespace tarvo2::protocol {

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One player of a game, as the server lists it.
struct PlayerInfo {
  std::uint64_t user_id = 0;
  std::uint8_t slot = 0;
  std::string name;
  template <class Stream>
  void fields(Stream& s);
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
  template <class Stream>
  void fields(Stream& s);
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
  template <class Stream>
  void fields(Stream& s);
  // Compares stat_b by bit pattern.
  bool operator==(const PlayerStats& o) const;
};

// ---------------------------------------------------------------------------
// Server messages (server to client), in tag order
// ---------------------------------------------------------------------------

struct SignedIn {  // 0
  std::uint64_t user_id = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const SignedIn&) const = default;
};
struct ReservedByte {  // 1: defined for the client, never sent by this server
  std::uint8_t value = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ReservedByte&) const = default;
};
struct JoinResult {                           // 2
  static constexpr std::uint8_t joining = 0;  // a Joined follows
  static constexpr std::uint8_t refused = 1;
  static constexpr std::uint8_t full = 4;  // full or private
  std::uint8_t code = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const JoinResult&) const = default;
};
struct Joined {  // 3
  std::uint32_t game_id = 0;
  std::uint8_t slot = 0;  // the receiver's own slot
  GameAttributes attributes;
  std::vector<PlayerInfo> players;
  std::uint8_t phase = 0;
  std::vector<std::uint64_t> participants;  // empty in the lobby
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Joined&) const = default;
};
struct AttributesChanged {  // 4
  GameAttributes attributes;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const AttributesChanged&) const = default;
};
struct PrivacyChanged {     // 5
  bool is_private = false;  // a u8, 0 or 1
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const PrivacyChanged&) const = default;
};
struct PlayerJoined {  // 6
  std::uint64_t user_id = 0;
  std::uint8_t slot = 0;
  std::string name;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const PlayerJoined&) const = default;
};
struct PlayerLeft {  // 7
  std::uint64_t user_id = 0;
  std::uint8_t reason = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const PlayerLeft&) const = default;
};
struct Skater {  // 8
  std::uint64_t user_id = 0;
  // Shared with the member that holds it; null encodes as empty.
  std::shared_ptr<const codec::Bytes> skater;
  template <class Stream>
  void fields(Stream& s);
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
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ChallengeState&) const = default;
};
struct TickComplete {      // 10
  std::uint32_t tick = 0;  // a varint on the wire
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const TickComplete&) const = default;
};
struct RoundFinishing {  // 11
  bool operator==(const RoundFinishing&) const = default;
};
struct ChallengeResults {  // 12
  std::vector<PlayerStats> stats;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ChallengeResults&) const = default;
};
struct ResultsFollowUp {  // 13
  std::uint8_t value = 4;
  std::uint64_t amount = 4;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ResultsFollowUp&) const = default;
};
struct ResultsClosed {  // 14
  bool operator==(const ResultsClosed&) const = default;
};
struct ChallengeSelected {  // 15
  std::uint8_t challenge_type = 0;
  std::uint64_t challenge_id = 0;
  std::uint32_t countdown_ms = 2000;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ChallengeSelected&) const = default;
};
struct Removed {  // 16
  static constexpr std::uint8_t kicked = 4;
  static constexpr std::uint8_t inactivity = 5;
  std::uint8_t reason = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Removed&) const = default;
};
struct FactsRelay {  // 17
  std::uint8_t slot = 0;
  std::uint32_t number_a = 0;
  std::uint32_t number_b = 0;
  FactsNotes notes;
  codec::Bytes data;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const FactsRelay&) const = default;
};
struct FrameRunRelay {  // 18
  std::uint8_t slot = 0;
  FrameRun run;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const FrameRunRelay&) const = default;
};
struct FrameAck {            // 19
  std::uint32_t latest = 0;  // a varint on the wire
  std::uint32_t mask = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const FrameAck&) const = default;
};
struct Pong {  // 20
  std::uint64_t stamp = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Pong&) const = default;
};
struct VoteRelay {  // 21
  std::uint64_t user_id = 0;
  std::int32_t value = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const VoteRelay&) const = default;
};
struct InWorld {  // 22
  bool operator==(const InWorld&) const = default;
};
struct ChatLine {  // 23
  std::uint64_t user_id = 0;
  std::string text;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ChatLine&) const = default;
};
struct LobbyList {  // 24
  // Only the first 64 entries are written.
  std::vector<LobbyInfo> entries;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const LobbyList&) const = default;
};
struct LeftChallenge {  // 25
  std::uint64_t user_id = 0;
  template <class Stream>
  void fields(Stream& s);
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
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ActivityUpdate&) const = default;
};

// The variant's index is the tag.
using ServerBody =
    std::variant<SignedIn, ReservedByte, JoinResult, Joined, AttributesChanged, PrivacyChanged, PlayerJoined,
                 PlayerLeft, Skater, ChallengeState, TickComplete, RoundFinishing, ChallengeResults, ResultsFollowUp,
                 ResultsClosed, ChallengeSelected, Removed, FactsRelay, FrameRunRelay, FrameAck, Pong, VoteRelay,
                 InWorld, ChatLine, LobbyList, LeftChallenge, ActivityUpdate>;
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
void write_frame_run_relay(codec::Writer& w, std::uint8_t slot, std::uint32_t first_tick, std::uint8_t count,
                           const Baselines& baselines, codec::ByteView payload);
void write_frame_ack(codec::Writer& w, std::uint32_t latest, std::uint32_t mask);

}  // namespace tarvo2::protocol
