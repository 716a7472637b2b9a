/*
 * Each record's wire layout is written once, as a `fields` template that a ReadStream, WriteStream
 * or MeasureStream drives, and each template is instantiated for all three streams at the end.
 * When reading, range checks follow the reads and the first failure stops every later read. When
 * writing, counts and tags come from the record itself. Frame runs share one header routine with
 * `write_run`, which codes a header and payload without building a FrameRun.
 */
#include "message_records.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "message_coding.hpp"

namespace tarvo2::protocol {

using codec::ByteView;
using codec::Reader;
using codec::Result;
using codec::Writer;
using detail::MeasureStream;
using detail::ReadStream;
using detail::WriteStream;

template <class Stream>
void GameAttributes::fields(Stream& s) {
  s.string(version, limits::version);
  s.u8(challenge_type);
  s.u64(challenge_id);
  s.boolean(is_private);
  s.u8(max_players);
  s.boolean(matchmade);
  // The check follows all six reads, so a truncated message reports the codec's error rather than
  // this text; writers ignore it.
  s.check(challenge_type <= limits::max_challenge_type && max_players >= 1 && max_players <= 8,
          errors::game_attributes_out_of_range);
}

template <class Stream>
void GameResult::fields(Stream& s) {
  s.f32(value);
  s.i32(score, errors::score);
  s.varint32(count);
  s.u16(detail);
  s.boolean(flag);
}

bool GameResult::operator==(const GameResult& o) const {
  return std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(o.value) && score == o.score &&
         count == o.count && detail == o.detail && flag == o.flag;
}

// A code byte and a number; code 0 marks a speech line, whose two values
// follow.
template <class Stream>
void Presented::fields(Stream& s) {
  std::uint8_t code = 0;
  std::uint32_t number = 0;
  // When writing, code and number come from the variant; a SpeechLine goes out as code 0 with its
  // line as the number.
  if constexpr (!Stream::reading) {
    if (const auto* c = std::get_if<Code>(&entry)) {
      code = c->code;
      number = c->number;
    } else {
      number = std::get<SpeechLine>(entry).line;
    }
  }
  s.u8(code);
  s.varint32(number);
  if constexpr (Stream::reading) {
    if (s.failed()) return;
    // Code 3 with number 7 reads as Code{3, 7} and ends the entry; code 0 starts a SpeechLine
    // whose two values are read below.
    if (code != 0) {
      entry = Code{code, number};
      return;
    }
    entry = SpeechLine{number, 0, 0};
  }
  // For a writer only SpeechLine entries reach these reads, so a Code entry ends after its number.
  if (auto* line = std::get_if<SpeechLine>(&entry)) {
    s.i32(line->first, errors::speech_line);
    s.i32(line->second, errors::speech_line);
  }
}

template <class Stream>
void FactsNotes::Vote::fields(Stream& s) {
  s.slot(player, errors::player_out_of_range);
  s.i32(value, errors::vote);
}

template <class Stream>
void FactsNotes::fields(Stream& s) {
  std::uint32_t header = 0;
  std::size_t nv = std::min(votes.size(), max_votes);
  std::size_t np = std::min(players.size(), max_players);
  std::size_t ns = std::min(presented.size(), max_presented);
  if constexpr (!Stream::reading)
    header = static_cast<std::uint32_t>(nv | np << 4 | std::size_t(flag ? 1 : 0) << 8 | ns << 9);
  s.varint32(header);
  if constexpr (Stream::reading) {
    if (s.failed()) return;
    nv = header & 0x0F;
    np = (header >> 4) & 0x0F;
    ns = (header >> 9) & 0x0F;
    // Bits above 12 are undefined, and four-bit counts of 9..15 exceed the vote and player maxima;
    // a presented count tops out at 15, which is max_presented.
    if (header > 0x1FFF || nv > max_votes || np > max_players) return s.fail(errors::facts_notes);
    flag = (header >> 8) & 1;
    votes.resize(nv);
    players.resize(np);
    presented.resize(ns);
  }
  // After a failed read these loops still run, but each stream operation does nothing.
  for (std::size_t i = 0; i < nv; ++i) votes[i].fields(s);
  for (std::size_t i = 0; i < np; ++i) s.slot(players[i], errors::player_out_of_range);
  for (std::size_t i = 0; i < ns; ++i) presented[i].fields(s);
}

Result<FactsNotes> FactsNotes::read(Reader& r) { return detail::read_fields<FactsNotes>(r); }

void FactsNotes::write(Writer& w) const { detail::write_fields(w, *this); }

namespace {

// A run header: the first tick, the count, and each baseline as its distance
// back from the first tick (0: absent).
template <class Stream>
void run_header(Stream& s, std::uint32_t& first_tick, std::uint8_t& count, Baselines& baselines) {
  s.varint32(first_tick);
  s.u8(count);
  s.check(count >= 1 && count <= limits::max_run_length, errors::run_length);
  for (auto& baseline : baselines) {
    // First tick 100 with baseline 97 codes distance 3, and reading 3 gives 97 back; the
    // subtraction wraps, so first tick 1 with baseline 0xFFFFFFFF codes 2.
    std::uint32_t distance = baseline ? first_tick - *baseline : 0u;
    s.varint32(distance);
    if constexpr (Stream::reading)
      if (!s.failed() && distance != 0) baseline.emplace(first_tick - distance);
  }
}

}  // namespace

template <class Stream>
void FrameRun::fields(Stream& s) {
  run_header(s, first_tick, count, baselines);
  s.rest(payload);
}

void write_run(Writer& w, std::uint32_t first_tick, std::uint8_t count, const Baselines& baselines, ByteView payload) {
  WriteStream s(w);
  // run_header takes the baselines by non-const reference, so the const argument is copied;
  // writing only reads it.
  Baselines copy = baselines;
  run_header(s, first_tick, count, copy);
  s.rest(payload);
}

#define TARVO2_CODE_RECORD(T)            \
  template void T::fields(ReadStream&);  \
  template void T::fields(WriteStream&); \
  template void T::fields(MeasureStream&);
TARVO2_CODE_RECORD(GameAttributes)
TARVO2_CODE_RECORD(GameResult)
TARVO2_CODE_RECORD(Presented)
TARVO2_CODE_RECORD(FactsNotes::Vote)
TARVO2_CODE_RECORD(FactsNotes)
TARVO2_CODE_RECORD(FrameRun)
#undef TARVO2_CODE_RECORD

}  // namespace tarvo2::protocol
