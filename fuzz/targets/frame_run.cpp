// The frame-run decoder as the server uses it: runs from the fuzz input go
// through a FrameReceiver, naming baselines among the frames it holds (or
// ticks it does not hold). Oracles:
//   - a decoded run re-encodes against the same baselines and decodes back
//     to the same frames (re-encode oracle);
//   - the decoder's own re-coding, when it claims to be canonical, is byte
//     for byte what the encoder writes, and otherwise differs from it;
//   - the decoded frames re-coded against the baselines an acknowledgement
//     state picks (the relay path) decode back to the same frames;
//   - a run that fails to decode leaves the history unchanged, and the
//     history keeps its limits and order.
#include <fuzzer/FuzzedDataProvider.h>

#include <iterator>
#include <optional>
#include <vector>

#include "frame_history.hpp"
#include "fuzz_support.hpp"

using namespace tarvo2;
using protocol::frames::QuantFrame;

namespace {

void check_ring(const protocol::frames::FrameRing& ring) {
  FUZZ_CHECK(ring.size() <= protocol::frames::limits::ring);
  const QuantFrame* previous = nullptr;
  for (const QuantFrame& f : ring) {
    if (previous) FUZZ_CHECK(protocol::frames::tick_before(previous->tick, f.tick));
    previous = &f;
  }
}

bool strictly_increasing(const std::vector<QuantFrame>& run) {
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (protocol::frames::tick_difference(run[i].tick, run[i - 1].tick) <= 0) return false;
  }
  return true;
}

void check_limits(const QuantFrame& f) {
  FUZZ_CHECK(f.words.size() <= protocol::frames::limits::words);
  FUZZ_CHECK(f.word_list.size() <= protocol::frames::limits::word_list);
  if (f.sample) {
    FUZZ_CHECK(f.sample->joints.size() <= protocol::frames::limits::joints);
    FUZZ_CHECK(f.sample->values.size() <= protocol::frames::limits::values);
    FUZZ_CHECK(f.sample->camera.size() <= protocol::frames::limits::camera);
  }
}

// Encodes `run` against `baselines` and decodes it back.
void check_recode(const std::vector<QuantFrame>& run, const protocol::frames::Baselines& baselines) {
  auto coded = protocol::frames::encode(run, baselines);
  if (!strictly_increasing(run)) {
    FUZZ_CHECK(!coded.has_value());
    return;
  }
  FUZZ_CHECK(coded.has_value());
  FUZZ_CHECK(coded->first_tick == run.front().tick && coded->count == run.size());
  FUZZ_CHECK(coded->baselines == protocol::frames::ticks_of(baselines));
  auto back = protocol::frames::decode(*coded, baselines);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == run);
  // Encoding is a function of the frames and baselines.
  auto again = protocol::frames::encode(*back, baselines);
  FUZZ_CHECK(again.has_value() && *again == *coded);
}

// The baselines one run names, read from the input: for each of the four,
// none, a tick that may not be held, or a frame the receiver holds. The
// frames found are copied, since the ring changes when the run decodes;
// `copies` points into `held`, so the value never moves.
struct NamedBaselines {
  NamedBaselines(FuzzedDataProvider& in, const protocol::frames::FrameRing& ring);
  NamedBaselines(const NamedBaselines&) = delete;
  NamedBaselines& operator=(const NamedBaselines&) = delete;

  protocol::frames::BaselineTicks ticks{};
  std::vector<QuantFrame> held;
  protocol::frames::Baselines copies{};
  bool all_held = true;
};

std::optional<std::uint32_t> pick_tick(FuzzedDataProvider& in, const protocol::frames::FrameRing& ring) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return std::nullopt;
    case 1: return in.ConsumeIntegral<std::uint32_t>();
    default: {
      if (ring.empty()) return std::nullopt;
      auto it = ring.rbegin();
      std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, ring.size() - 1));
      return it->tick;
    }
  }
}

NamedBaselines::NamedBaselines(FuzzedDataProvider& in, const protocol::frames::FrameRing& ring) {
  held.reserve(ticks.size());  // no reallocation: `copies` keeps pointers
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    ticks[i] = pick_tick(in, ring);
    if (!ticks[i]) continue;
    const QuantFrame* f = ring.find(*ticks[i]);
    if (!f) {
      all_held = false;
      continue;
    }
    held.push_back(*f);
    copies[i] = &held.back();
  }
}

// A run the receiver decoded: within the limits, what the decoder gives
// straight from the copied baselines, re-encodable against them, and, when
// the receiver claims its re-coding is the encoder's, byte for byte that.
void check_decoded(const protocol::frames::RunView& run, const NamedBaselines& baselines,
                   const protocol::frames::Received& got) {
  FUZZ_CHECK(run.count >= 1 && run.count <= protocol::frames::limits::run_length && got.frames.size() == run.count);
  FUZZ_CHECK(got.frames.front().tick == run.first_tick);
  for (const auto& f : got.frames) check_limits(f);
  auto direct = protocol::frames::decode(run, baselines.copies);
  FUZZ_CHECK(direct.has_value() && *direct == got.frames);
  check_recode(got.frames, baselines.copies);
  if (auto encoded = protocol::frames::encode(got.frames, baselines.copies); got.recoded) {
    FUZZ_CHECK(encoded.has_value() && encoded->payload == got.payload);
  } else if (encoded) {
    FUZZ_CHECK(encoded->payload != got.payload);
  }
}

// The relay path: the decoded frames re-coded for a receiver whose
// acknowledgements, read from the input, pick the baselines among the
// frames held before the run.
void check_relay(FuzzedDataProvider& in, const protocol::frames::FrameRing& ring, std::uint32_t first_tick,
                 const std::vector<QuantFrame>& run) {
  protocol::frames::AckState state;
  const int acks = in.ConsumeIntegralInRange<int>(0, 3);
  for (int a = 0; a < acks; ++a) {
    const std::uint32_t latest = in.ConsumeBool() ? first_tick - in.ConsumeIntegralInRange<std::uint32_t>(0, 40)
                                                  : in.ConsumeIntegral<std::uint32_t>();
    state.merge(latest, in.ConsumeIntegral<std::uint32_t>());
  }
  const auto relay = protocol::frames::AckState::baselines(acks > 0 ? &state : nullptr, ring, first_tick);
  for (const QuantFrame* b : relay) {
    if (b) FUZZ_CHECK(protocol::frames::tick_before(b->tick, first_tick) && state.acknowledges(b->tick));
  }
  check_recode(run, relay);
}

// One run from the input through the receiver, checked by its outcome: a
// run ignored or failed leaves the history as it was. Returns the tick a
// following run continues from.
std::uint32_t receive_run(FuzzedDataProvider& in, protocol::frames::FrameReceiver& receiver, std::uint32_t next_tick) {
  const std::uint32_t first_tick = in.ConsumeBool() ? next_tick + in.ConsumeIntegralInRange<std::uint32_t>(0, 40)
                                                    : in.ConsumeIntegral<std::uint32_t>();
  const auto count = in.ConsumeIntegralInRange<std::uint8_t>(0, 9);
  const NamedBaselines baselines(in, receiver.ring());
  const auto payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
  const protocol::frames::RunView run(first_tick, count, baselines.ticks, payload);
  const std::size_t ring_before = receiver.ring().size();
  const auto ack_before = receiver.ack();
  const bool repeat = receiver.ring().holds(first_tick);

  auto got = receiver.decode(run);
  check_ring(receiver.ring());
  switch (got.kind) {
    case protocol::frames::Received::Kind::Ignored:
      FUZZ_CHECK(repeat || !baselines.all_held);
      FUZZ_CHECK(receiver.ring().size() == ring_before && receiver.ack() == ack_before);
      break;
    case protocol::frames::Received::Kind::Failed:
      FUZZ_CHECK(got.error != nullptr && got.frames.empty());
      FUZZ_CHECK(receiver.ring().size() == ring_before && receiver.ack() == ack_before);
      break;
    case protocol::frames::Received::Kind::Decoded:
      FUZZ_CHECK(!repeat && baselines.all_held);
      check_decoded(run, baselines, got);
      check_relay(in, receiver.ring(), first_tick, got.frames);
      next_tick = got.frames.back().tick + 1;
      break;
  }
  if (auto ack = receiver.ack()) FUZZ_CHECK(receiver.ring().holds(ack->latest));
  return next_tick;
}

}  // namespace

// Up to eight runs into one receiver, each starting after the last decoded
// one or at a tick of the input's choosing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  protocol::frames::FrameReceiver receiver;
  std::uint32_t next_tick = in.ConsumeIntegral<std::uint32_t>();
  for (int round = 0; round < 8 && in.remaining_bytes() > 0; ++round) next_tick = receive_run(in, receiver, next_tick);
  return 0;
}
