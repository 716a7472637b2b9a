// What the messages of both directions share: the fixed error texts and the
// maxima of message decoding, the challenge types, and the records carried
// in both directions (`GameAttributes`, `GameResult`, `FactsNotes`, the
// frame run).
//
// Decoding is pure and allocation-safe: every length and count is checked
// against its maximum and against the bytes that remain before anything is
// reserved, and the first problem in wire order decides the error text.
// Encoding cannot fail; list caps are applied by the writer itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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
  std::string version;                                         // text <= 64
  std::uint8_t challenge_type = challenge_type::free_skating;  // 0..8
  std::uint64_t challenge_id = 0;
  bool is_private = false;
  std::uint8_t max_players = 8;  // 1..8
  bool matchmade = false;

  // All six fields, then a reader range-checks challenge_type and
  // max_players ("game attributes out of range").
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const GameAttributes&) const = default;
};

// One player's result of a challenge, relayed unchanged.
struct GameResult {
  float value = 0.0f;  // any bit pattern, kept bit for bit
  std::int32_t score = 0;
  std::uint32_t count = 0;
  std::uint16_t detail = 0;
  bool flag = false;

  template <class Stream>
  void fields(Stream& s);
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

  // REQUIRES (writing): a Code entry's code is not 0.
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const Presented&) const = default;
};

// Game-state notes one participant sends the others of a running challenge.
// Header varint: vote count in bits 0..3, player count in bits 4..7, `flag`
// in bit 8, presented count in bits 9..12.
struct FactsNotes {
  struct Vote {
    std::uint8_t player = 0;  // 0..7
    std::int32_t value = 0;
    template <class Stream>
    void fields(Stream& s);
    bool operator==(const Vote&) const = default;
  };
  static constexpr std::size_t max_votes = 8;
  static constexpr std::size_t max_players = 8;
  static constexpr std::size_t max_presented = 15;

  std::vector<Vote> votes;
  std::vector<std::uint8_t> players;  // each 0..7
  bool flag = false;
  std::vector<Presented> presented;

  // A writer writes at most the first 8 votes, 8 players and 15 presented
  // entries, with a header that counts what was written; a record that was
  // read is re-written byte for byte.
  template <class Stream>
  void fields(Stream& s);
  static codec::Result<FactsNotes> read(codec::Reader& r);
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

  // The header, then every remaining byte as the payload.
  template <class Stream>
  void fields(Stream& s);
  bool operator==(const FrameRun&) const = default;
};

// Appends a run header (first tick, count, the four baseline distances) and
// the payload with no length prefix.
void write_run(codec::Writer& w, std::uint32_t first_tick, std::uint8_t count, const Baselines& baselines,
               codec::ByteView payload);

}  // namespace tarvo2::protocol
