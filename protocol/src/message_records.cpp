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
using detail::read_i32;
using detail::read_slot;

Result<GameAttributes> GameAttributes::read(Reader& r) {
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

void GameAttributes::write(Writer& w) const {
  w.string(version);
  w.u8(challenge_type);
  w.u64(challenge_id);
  w.boolean(is_private);
  w.u8(max_players);
  w.boolean(matchmade);
}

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

Result<FactsNotes> FactsNotes::read(Reader& r) {
  std::uint32_t header;
  TARVO2_READ(header, r.varint32());
  const std::uint32_t vote_count = header & 0x0F;
  const std::uint32_t player_count = (header >> 4) & 0x0F;
  if (header > 0x1FFF || vote_count > max_votes || player_count > max_players)
    return codec::fail(errors::facts_notes);
  const std::uint32_t presented_count = (header >> 9) & 0x0F;

  FactsNotes n;
  n.flag = (header >> 8) & 1;
  n.votes.reserve(vote_count);
  for (std::uint32_t i = 0; i < vote_count; ++i) {
    Vote v;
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

Result<FrameRun> read_run(Reader& r) {
  FrameRun run;
  TARVO2_READ(run.first_tick, r.varint32());
  TARVO2_READ(run.count, r.u8());
  if (run.count < 1 || run.count > limits::max_run_length) return codec::fail(errors::run_length);
  for (auto& baseline : run.baselines) {
    std::uint32_t distance;
    TARVO2_READ(distance, r.varint32());
    if (distance != 0) baseline = run.first_tick - distance;
  }
  ByteView rest = r.take_rest();
  run.payload.assign(rest.begin(), rest.end());
  return run;
}

Result<FrameRun> FrameRun::read(Reader& r) { return read_run(r); }

void write_run(Writer& w, std::uint32_t first_tick, std::uint8_t count, const Baselines& baselines,
               ByteView payload) {
  w.varint(first_tick);
  w.u8(count);
  for (const auto& baseline : baselines)
    w.varint(baseline ? static_cast<std::uint32_t>(first_tick - *baseline) : 0u);
  w.raw(payload);
}

void FrameRun::write(Writer& w) const { write_run(w, first_tick, count, baselines, payload); }

}  // namespace tarvo2::protocol
