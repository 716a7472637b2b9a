// Every message a game client sends to the server (`ClientMessage`, tags
// 0..24), and the checks of the texts they carry.
//
// The server decodes them; the project's own client encodes them with the
// same code. A message is one endpoint payload: the tag byte, then the
// kind's fields in a fixed order, nothing after the last field (but the
// frame run, whose payload runs to the end).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "message_records.hpp"
#include "tagged_message.hpp"

namespace tarvo2::protocol {

// ---------------------------------------------------------------------------
// Client messages (client to server), in tag order
// ---------------------------------------------------------------------------

enum class PlayNowMode : std::uint8_t { Quick = 0, Custom = 1, Freeskate = 2 };
// "Quick", "Custom" or "Freeskate".
std::string_view play_now_mode_name(PlayNowMode mode);

enum class ProposalKind : std::uint8_t { Propose = 0, Accept = 1 };

struct SignIn {          // 0
  std::string nickname;  // text <= 64
  std::string version;   // text <= 64
  template <class Stream>
  void fields(Stream& s);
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
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const PlayNow&) const = default;
};
struct Ignored {  // 2
  bool operator==(const Ignored&) const = default;
};
struct LeaveGame {  // 3
  bool operator==(const LeaveGame&) const = default;
};
struct SetSkater {      // 4
  codec::Bytes skater;  // bytes <= 131072
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const SetSkater&) const = default;
};
struct HostCommand {  // 5
  static constexpr std::uint8_t start = 1;
  static constexpr std::uint8_t privacy = 3;
  static constexpr std::uint8_t kick = 4;
  std::uint8_t command = 0;  // not range-checked here
  std::uint64_t argument = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const HostCommand&) const = default;
};
struct SetNextChallenge {  // 6
  GameAttributes attributes;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const SetNextChallenge&) const = default;
};
struct ChangeChallenge {            // 7
  std::uint8_t challenge_type = 0;  // 0..8
  std::uint64_t challenge_id = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ChangeChallenge&) const = default;
};
struct Loaded {  // 8
  bool operator==(const Loaded&) const = default;
};
struct ReachedTick {  // 9
  std::uint32_t tick = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const ReachedTick&) const = default;
};
struct Finished {  // 10
  bool operator==(const Finished&) const = default;
};
struct SubmitResult {  // 11
  GameResult result;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const SubmitResult&) const = default;
};
struct Facts {  // 12
  std::uint32_t number_a = 0;
  std::uint32_t number_b = 0;
  FactsNotes notes;
  codec::Bytes data;  // bytes <= 16384
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Facts&) const = default;
};
// FrameRun (13) is the record above.
struct FrameAckEntry {
  std::uint8_t slot = 0;  // 0..7
  std::uint32_t latest = 0;
  std::uint32_t mask = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const FrameAckEntry&) const = default;
};
struct FrameAcks {                     // 14
  std::vector<FrameAckEntry> entries;  // at most 8
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const FrameAcks&) const = default;
};
struct Ping {  // 15
  std::uint64_t stamp = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Ping&) const = default;
};
struct Vote {  // 16
  std::int32_t value = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Vote&) const = default;
};
struct KeepAlive {  // 17
  bool operator==(const KeepAlive&) const = default;
};
struct Chat {        // 18
  std::string text;  // text <= 200
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Chat&) const = default;
};
struct ListLobbies {  // 19
  bool operator==(const ListLobbies&) const = default;
};
struct JoinLobby {            // 20
  std::uint32_t game_id = 0;  // fixed width
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const JoinLobby&) const = default;
};
struct LeaveChallenge {  // 21
  bool operator==(const LeaveChallenge&) const = default;
};
struct Activity {  // 22
  ProposalKind kind = ProposalKind::Propose;
  std::uint64_t activity = 0;
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Activity&) const = default;
};
struct SetAvailableChallenges {              // 23
  std::vector<std::uint64_t> challenge_ids;  // at most 4096
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const SetAvailableChallenges&) const = default;
};
struct WaitingOn {           // 24
  std::uint64_t target = 0;  // a user id
  std::uint32_t tick = 0;    // fixed width
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const WaitingOn&) const = default;
};

// The variant's index is the tag.
using ClientBody =
    std::variant<SignIn, PlayNow, Ignored, LeaveGame, SetSkater, HostCommand, SetNextChallenge, ChangeChallenge, Loaded,
                 ReachedTick, Finished, SubmitResult, Facts, FrameRun, FrameAcks, Ping, Vote, KeepAlive, Chat,
                 ListLobbies, JoinLobby, LeaveChallenge, Activity, SetAvailableChallenges, WaitingOn>;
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

}  // namespace tarvo2::protocol
