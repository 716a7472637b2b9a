// The run codec: a run of 1..8 frames coded over the range coder against up
// to four baseline frames that the decoding side is known to hold (newest,
// older, newest sample, older sample). The coded bytes depend only on the
// frames and the four baselines, so receivers whose acknowledgements select
// the same baselines can share one encoding (compare `ticks_of` of their
// baselines).
#pragma once

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec.hpp"
#include "frame_records.hpp"

namespace tarvo2::protocol::frames {

// The four baseline ticks of a run, in the order newest, older, newest
// sample, older sample; absent where the run names none. Same type as the
// protocol's run baselines.
using BaselineTicks = std::array<std::optional<std::uint32_t>, 4>;

// The four baseline frames of a run, same order; null where absent. The
// frames are borrowed for the duration of one encode or decode call.
using Baselines = std::array<const QuantFrame*, 4>;

BaselineTicks ticks_of(const Baselines& baselines);

// One coded run: the content of a client's frame-run message or of the run
// inside a relay message.
struct FrameRun {
  std::uint32_t first_tick = 0;
  std::uint8_t count = 0;
  BaselineTicks baselines{};
  codec::Bytes payload;

  friend bool operator==(const FrameRun&, const FrameRun&) = default;
};

// A borrowed run to decode; build it from any run record without copying
// the payload.
struct RunView {
  std::uint32_t first_tick = 0;
  std::uint8_t count = 0;
  BaselineTicks baselines{};
  codec::ByteView payload;

  RunView() = default;
  RunView(std::uint32_t first, std::uint8_t n, const BaselineTicks& ticks, codec::ByteView bytes)
      : first_tick(first), count(n), baselines(ticks), payload(bytes) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a run is its own view.
  RunView(const FrameRun& run)
      : first_tick(run.first_tick), count(run.count), baselines(run.baselines), payload(run.payload) {}
};

// Codes 1..8 frames in tick order against the baselines. Absent when the
// count is 0 or above 8, when the ticks are not strictly increasing (a
// difference of exactly 2^31 does not increase), or when a list exceeds its
// limit. The run's baseline ticks are those of the frames given.
std::optional<FrameRun> encode(std::span<const QuantFrame> frames, const Baselines& baselines);
// The same, reusing `out` (its payload storage included); false on failure,
// with `out` unspecified.
bool encode_into(std::span<const QuantFrame> frames, const Baselines& baselines, FrameRun& out);

// Decodes a run against the baseline frames it names (looked up by the
// caller). Reads the payload from its start and ignores what is left over.
// Fails with one of the static texts of `errors`.
codec::Result<std::vector<QuantFrame>> decode(const RunView& run, const Baselines& baselines);
// The same into `out`, which ends up holding exactly the run's frames (the
// storage of frames already there is reused); on failure `out` is
// unspecified.
codec::Result<void> decode_into(const RunView& run, const Baselines& baselines, std::vector<QuantFrame>& out);
// decode_into, re-coding the frames against the same baselines in the same
// pass: true when `recoded` then holds exactly the payload that
// encode_into(out, baselines) would produce; false when the run took a
// coding the encoder would not choose (or its frames could not be encoded),
// and `recoded` is unspecified. Costs little more than decoding alone.
codec::Result<bool> decode_recode_into(const RunView& run, const Baselines& baselines, std::vector<QuantFrame>& out,
                                       codec::Bytes& recoded);

}  // namespace tarvo2::protocol::frames
