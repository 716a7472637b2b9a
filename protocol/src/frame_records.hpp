// Player-state frames: the quantised frame records, their fixed limits and
// error texts, and the wrapping order of ticks.
//
// Samples are immutable once built and shared by reference between the
// frame that carried them, the frame history and every run coded from it.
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
#include "range.hpp"

namespace tarvo2::protocol::frames {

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
// The bytes one sender's history may hold (frame_bytes of the frames held).
// A full ring of the realistic skater's frames takes 72 KiB, under a third
// of this; one frame with every list at its limit takes 37 KiB. 512
// members at their worst hold 128 MiB.
inline constexpr std::size_t ring_bytes = 256 * 1024;
// The bytes the history may hold of frames within `ack_window` ticks of
// one another: half of the bound, so that the frames a sender may still
// name (one window's worth) always leave room for its next frame. The
// realistic skater's 33 frames of one window take 36 KiB.
inline constexpr std::size_t ring_window_bytes = ring_bytes / 2;
// How far behind its latest tick an acknowledgement reaches (its mask's
// bits).
inline constexpr std::uint32_t ack_window = 32;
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
  std::vector<Joint> joints;  // at most 512
  std::array<std::int32_t, 4> quad{};
  std::vector<std::int32_t> values;  // at most 1024
  std::vector<std::int32_t> camera;  // at most 1024; with 8 values, 3..6 are a quaternion

  friend bool operator==(const Sample&, const Sample&) = default;
};

using SharedSample = std::shared_ptr<const Sample>;

// One quantised frame of one player.
struct QuantFrame {
  std::uint32_t tick = 0;
  std::array<std::int32_t, 4> rotation{};  // unit quaternion, scale 32768
  std::array<std::int32_t, 3> position{};
  std::int32_t scalar = 0;
  std::array<std::uint32_t, 12> state{};
  std::vector<std::uint32_t> words;      // at most 1024
  std::vector<std::uint32_t> word_list;  // at most 64
  SharedSample sample;                   // absent in most frames

  // Samples compare by content.
  friend bool operator==(const QuantFrame& a, const QuantFrame& b);
};

// The values a frame codes: its fixed fields, the entries of its lists and,
// with a sample, the sample's. The unit of coding work.
std::size_t coded_values(const QuantFrame& frame);
// The most values one frame can code: 9304.
inline constexpr std::size_t max_frame_values =
    4 + 3 + 1 + 12 + limits::words + limits::word_list + limits::joints * 12 + 4 + limits::values + limits::camera;
// The heap and record bytes a frame holds (list storage as allocated, its
// sample counted whole).
std::size_t frame_bytes(const QuantFrame& frame);

// Wrapping tick order: a is earlier than b when (a - b) as a signed 32-bit
// difference is negative.
inline std::int32_t tick_difference(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
inline bool tick_before(std::uint32_t a, std::uint32_t b) { return tick_difference(a, b) < 0; }

}  // namespace tarvo2::protocol::frames
