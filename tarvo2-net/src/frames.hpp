// Player-state frames: the frame records, the run codec built on the range
// coder, the per-sender frame history and the acknowledgement states that
// pick the baselines of every re-coded run.
//
// A run of 1..8 frames is coded against up to four baseline frames that the
// decoding side is known to hold (newest, older, newest sample, older
// sample). The coded bytes depend only on the frames and the four baselines,
// so receivers whose acknowledgements select the same baselines can share
// one encoding (compare `ticks_of` of their baselines).
//
// Samples are immutable once built and shared by reference between the
// frame that carried them, the frame history and every run coded from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec.hpp"
#include "range.hpp"

namespace tarvo2::frames {

namespace errors {
inline constexpr const char* run_length = "run length";
inline constexpr const char* tick_gap = "tick gap";
inline constexpr const char* count_out_of_range = "count out of range";
inline constexpr const char* changed_word_out_of_range = "changed word out of range";
inline constexpr const char* value_out_of_range = "value out of range";
inline constexpr const char* integer_out_of_range = range::errors::integer_out_of_range;
}  // namespace errors

namespace limits {
inline constexpr std::size_t run_length = 8;
inline constexpr std::size_t words = 1024;
inline constexpr std::size_t word_list = 64;
inline constexpr std::size_t joints = 512;
inline constexpr std::size_t values = 1024;
inline constexpr std::size_t camera = 1024;
inline constexpr std::size_t ring = 64;
}  // namespace limits

// Scales of the unit quaternions (squares sum to about scale^2).
inline constexpr std::int64_t frame_rotation_scale = 32768;
inline constexpr std::int64_t joint_rotation_scale = 1024;
inline constexpr std::int64_t camera_rotation_scale = 16384;

// scale (0..3), rotation (4..7, a unit quaternion of scale 1024),
// translation (8..11).
using Joint = std::array<std::int32_t, 12>;
inline constexpr Joint default_joint{1024, 1024, 1024, 1024, 0, 0, 0, 1024, 0, 0, 0, 0};

// The larger, less frequent part of a frame.
struct Sample {
  std::vector<Joint> joints;            // at most 512
  std::array<std::int32_t, 4> quad{};
  std::vector<std::int32_t> values;     // at most 1024
  std::vector<std::int32_t> camera;     // at most 1024; with 8 values, 3..6 are a quaternion

  friend bool operator==(const Sample&, const Sample&) = default;
};

using SharedSample = std::shared_ptr<const Sample>;

// One quantised frame of one player.
struct QuantFrame {
  std::uint32_t tick = 0;
  std::array<std::int32_t, 4> rotation{};   // unit quaternion, scale 32768
  std::array<std::int32_t, 3> position{};
  std::int32_t scalar = 0;
  std::array<std::uint32_t, 12> state{};
  std::vector<std::uint32_t> words;         // at most 1024
  std::vector<std::uint32_t> word_list;     // at most 64
  SharedSample sample;                      // absent in most frames

  // Samples compare by content.
  friend bool operator==(const QuantFrame& a, const QuantFrame& b);
};

// Wrapping tick order: a is earlier than b when (a - b) as a signed 32-bit
// difference is negative.
inline std::int32_t tick_difference(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}
inline bool tick_before(std::uint32_t a, std::uint32_t b) { return tick_difference(a, b) < 0; }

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
std::expected<std::vector<QuantFrame>, const char*> decode(const RunView& run, const Baselines& baselines);
// The same, appending the frames to `out` (cleared first); on failure `out`
// is unspecified.
std::expected<void, const char*> decode_into(const RunView& run, const Baselines& baselines,
                                             std::vector<QuantFrame>& out);

// The recent frames of one sender: at most 64, ascending wrapping tick
// order, no two of the same tick.
class FrameRing {
 public:
  using Frames = std::deque<QuantFrame>;

  // False, dropping the frame, when a frame of that tick is already held.
  // Beyond 64 frames the oldest go.
  bool insert(QuantFrame frame);
  // The held frame of exactly this tick.
  const QuantFrame* find(std::uint32_t tick) const;
  bool holds(std::uint32_t tick) const { return find(tick) != nullptr; }

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  // Oldest first.
  Frames::const_iterator begin() const { return frames_.begin(); }
  Frames::const_iterator end() const { return frames_.end(); }
  Frames::const_reverse_iterator rbegin() const { return frames_.rbegin(); }
  Frames::const_reverse_iterator rend() const { return frames_.rend(); }
  const QuantFrame& newest() const { return frames_.back(); }

 private:
  Frames frames_;
};

// (latest, mask): the frame of tick `latest` is held, and bit k of `mask`
// tells that the frame of tick latest - 1 - k is held too (k = 0..31).
struct Ack {
  std::uint32_t latest = 0;
  std::uint32_t mask = 0;

  bool acknowledges(std::uint32_t tick) const;
  friend bool operator==(const Ack&, const Ack&) = default;
};

// Outcome of receiving one run from a sender.
struct Received {
  enum class Kind {
    // A repeat of a run already held, or a run naming a baseline that is not
    // held: expected after loss or reordering, nothing to do.
    Ignored,
    // The payload does not decode; `error` is the static text. The ring is
    // unchanged.
    Failed,
    // `frames` are the decoded frames, now also in the ring.
    Decoded,
  };
  Kind kind = Kind::Ignored;
  const char* error = nullptr;
  std::vector<QuantFrame> frames;
};

// The frame state of one sender in a game.
class FrameReceiver {
 public:
  Received decode(const RunView& run);
  // The acknowledgement of everything held; absent while nothing is.
  std::optional<Ack> ack() const;
  const FrameRing& ring() const { return ring_; }

 private:
  FrameRing ring_;
};

// What one receiver has reported holding of one sender's frames; absent
// until its first acknowledgement arrives.
class AckState {
 public:
  AckState() = default;
  explicit AckState(Ack ack) : ack_(ack) {}

  // Folds one received acknowledgement into the state. Older ones inside
  // the 32-tick window add their bits; ones further behind are ignored; a
  // newer one shifts the window (beyond 31 ticks it replaces the state).
  void merge(std::uint32_t latest, std::uint32_t mask);
  bool acknowledges(std::uint32_t tick) const { return ack_ && ack_->acknowledges(tick); }
  const std::optional<Ack>& value() const { return ack_; }

  // The four baselines for a run starting at `first_tick`: acknowledged
  // frames of the ring that are earlier than it, newest first, with at least
  // 2 ticks between the newest and older baseline and at least 8 between
  // the sample baselines. A null state (never acknowledged) gives none.
  static Baselines baselines(const AckState* state, const FrameRing& ring, std::uint32_t first_tick);

  friend bool operator==(const AckState&, const AckState&) = default;

 private:
  std::optional<Ack> ack_;
};

}  // namespace tarvo2::frames
