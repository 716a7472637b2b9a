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

#include <vector>

#include "frame_history.hpp"
#include "fuzz_support.hpp"

using namespace tarvo2;
using frames::QuantFrame;

namespace {

void check_ring(const frames::FrameRing& ring) {
  FUZZ_CHECK(ring.size() <= frames::limits::ring);
  const QuantFrame* previous = nullptr;
  for (const QuantFrame& f : ring) {
    if (previous) FUZZ_CHECK(frames::tick_before(previous->tick, f.tick));
    previous = &f;
  }
}

bool strictly_increasing(const std::vector<QuantFrame>& run) {
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (frames::tick_difference(run[i].tick, run[i - 1].tick) <= 0) return false;
  }
  return true;
}

void check_limits(const QuantFrame& f) {
  FUZZ_CHECK(f.words.size() <= frames::limits::words);
  FUZZ_CHECK(f.word_list.size() <= frames::limits::word_list);
  if (f.sample) {
    FUZZ_CHECK(f.sample->joints.size() <= frames::limits::joints);
    FUZZ_CHECK(f.sample->values.size() <= frames::limits::values);
    FUZZ_CHECK(f.sample->camera.size() <= frames::limits::camera);
  }
}

// Encodes `run` against `baselines` and decodes it back.
void check_recode(const std::vector<QuantFrame>& run, const frames::Baselines& baselines) {
  auto coded = frames::encode(run, baselines);
  if (!strictly_increasing(run)) {
    FUZZ_CHECK(!coded.has_value());
    return;
  }
  FUZZ_CHECK(coded.has_value());
  FUZZ_CHECK(coded->first_tick == run.front().tick && coded->count == run.size());
  FUZZ_CHECK(coded->baselines == frames::ticks_of(baselines));
  auto back = frames::decode(*coded, baselines);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == run);
  // Encoding is a function of the frames and baselines.
  auto again = frames::encode(*back, baselines);
  FUZZ_CHECK(again.has_value() && *again == *coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  frames::FrameReceiver receiver;
  std::uint32_t next_tick = in.ConsumeIntegral<std::uint32_t>();

  for (int round = 0; round < 8 && in.remaining_bytes() > 0; ++round) {
    const std::uint32_t first_tick =
        in.ConsumeBool() ? next_tick + in.ConsumeIntegralInRange<std::uint32_t>(0, 40) : in.ConsumeIntegral<std::uint32_t>();
    const auto count = in.ConsumeIntegralInRange<std::uint8_t>(0, 9);

    // Baselines: none, a held frame, or a tick that may not be held.
    frames::BaselineTicks ticks{};
    std::vector<QuantFrame> held;  // copies: the ring changes below
    held.reserve(4);
    frames::Baselines copies{};
    bool all_held = true;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: break;
        case 1: ticks[i] = in.ConsumeIntegral<std::uint32_t>(); break;
        default:
          if (receiver.ring().empty()) break;
          auto it = receiver.ring().rbegin();
          std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, receiver.ring().size() - 1));
          ticks[i] = it->tick;
          break;
      }
      if (!ticks[i]) continue;
      const QuantFrame* f = receiver.ring().find(*ticks[i]);
      if (!f) {
        all_held = false;
        continue;
      }
      held.push_back(*f);
      copies[i] = &held.back();
    }

    const auto payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
    const std::size_t ring_before = receiver.ring().size();
    const auto ack_before = receiver.ack();
    const bool repeat = receiver.ring().holds(first_tick);

    auto got = receiver.decode(frames::RunView(first_tick, count, ticks, payload));
    check_ring(receiver.ring());
    switch (got.kind) {
      case frames::Received::Kind::Ignored:
        FUZZ_CHECK(repeat || !all_held);
        FUZZ_CHECK(receiver.ring().size() == ring_before && receiver.ack() == ack_before);
        break;
      case frames::Received::Kind::Failed:
        FUZZ_CHECK(got.error != nullptr && got.frames.empty());
        FUZZ_CHECK(receiver.ring().size() == ring_before && receiver.ack() == ack_before);
        break;
      case frames::Received::Kind::Decoded: {
        FUZZ_CHECK(!repeat && all_held);
        FUZZ_CHECK(count >= 1 && count <= frames::limits::run_length && got.frames.size() == count);
        FUZZ_CHECK(got.frames.front().tick == first_tick);
        for (const auto& f : got.frames) check_limits(f);
        // The same decoder straight from the copies agrees.
        auto direct = frames::decode(frames::RunView(first_tick, count, ticks, payload), copies);
        FUZZ_CHECK(direct.has_value() && *direct == got.frames);
        check_recode(got.frames, copies);
        if (auto encoded = frames::encode(got.frames, copies); got.recoded) {
          FUZZ_CHECK(encoded.has_value() && encoded->payload == got.payload);
        } else if (encoded) {
          FUZZ_CHECK(encoded->payload != got.payload);
        }

        // The relay path: re-coded for a receiver whose acknowledgements
        // pick the baselines among the frames held before this run.
        frames::AckState state;
        const int acks = in.ConsumeIntegralInRange<int>(0, 3);
        for (int a = 0; a < acks; ++a) {
          const std::uint32_t latest = in.ConsumeBool() ? first_tick - in.ConsumeIntegralInRange<std::uint32_t>(0, 40)
                                                        : in.ConsumeIntegral<std::uint32_t>();
          state.merge(latest, in.ConsumeIntegral<std::uint32_t>());
        }
        const auto relay = frames::AckState::baselines(acks > 0 ? &state : nullptr, receiver.ring(), first_tick);
        for (const QuantFrame* b : relay) {
          if (b) FUZZ_CHECK(frames::tick_before(b->tick, first_tick) && state.acknowledges(b->tick));
        }
        check_recode(got.frames, relay);
        next_tick = got.frames.back().tick + 1;
        break;
      }
    }
    if (auto ack = receiver.ack()) FUZZ_CHECK(receiver.ring().holds(ack->latest));
  }
  return 0;
}
