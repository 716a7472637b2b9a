// The frame codec's internals: the adaptive models of one run and the field
// coders the frame format is built from. Included by the codec alone.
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
#include "range.hpp"

namespace tarvo2::protocol::frames {

// The adaptive models of one run, created fresh for every run on both sides:
// 91 integer models (context arrays are 8 consecutive entries) and two bit
// models.
struct Models {
  static constexpr std::size_t rotation = 0;            // 0..7, by context
  static constexpr std::size_t position = 8;            // 8..15
  static constexpr std::size_t scalar = 16;             // 16..23
  static constexpr std::size_t joint_scale = 24;        // 24..31
  static constexpr std::size_t joint_rotation = 32;     // 32..39
  static constexpr std::size_t joint_translation = 40;  // 40..47
  static constexpr std::size_t quad = 48;               // 48..55
  static constexpr std::size_t values = 56;             // 56..63
  static constexpr std::size_t camera = 64;             // 64..71
  static constexpr std::size_t camera_rotation = 72;    // 72..79
  static constexpr std::size_t state_count = 80;
  static constexpr std::size_t state_gap = 81;
  static constexpr std::size_t words_count = 82;
  static constexpr std::size_t words_gap = 83;
  static constexpr std::size_t word_list_count = 84;
  static constexpr std::size_t word_list_gap = 85;
  static constexpr std::size_t tick_gap = 86;
  static constexpr std::size_t rotation_omitted = 87;
  static constexpr std::size_t length = 88;  // every coded list length
  static constexpr std::size_t joint_rotation_omitted = 89;
  static constexpr std::size_t camera_rotation_omitted = 90;
  static constexpr std::size_t integer_count = 91;

  std::array<range::Integer, integer_count> integers{};
  range::BitModel has_sample{};
  range::BitModel same_length{};  // every "same length as the base" flag

  range::Integer& operator[](std::size_t i) { return integers[i]; }
  range::Integer* context(std::size_t first) { return &integers[first]; }
};

// The field coders the frame format is built from. Each is one template
// over the channel: with a RangeEncoder it codes the values it is given,
// with a RangeDecoder it stores the decoded values into the same variables
// (for word lists the decoder's values start as a copy of the base). Every
// coder returns success or a static text of `errors`.
namespace fields {

using range::Status;

inline constexpr std::array<std::uint32_t, limits::words> zero_words{};

inline std::unexpected<codec::DecodeError> fail(const char* text) { return codec::fail(text); }

// Tells a transcoding channel that the input took a coding the encoder would
// not have chosen for the same values; nothing for the other channels.
template <class C>
void noncanonical(C& ch) {
  if constexpr (requires { ch.noncanonical(); }) ch.noncanonical();
}

// Rounded linear extrapolation of the newest value b (tick tb) and the older
// value o (tick to) to tick t, in exact integer arithmetic: the step is
// saturated in 64 bits, divided with rounding toward negative infinity, and
// the result clamped to the 32-bit range. Equal ticks tb = to divide by 1.
// A target tick before tb counts (t - tb) mod 2^32 ticks ahead.
std::int32_t extrapolate(std::int32_t b, std::uint32_t tb, std::int32_t o, std::uint32_t to, std::uint32_t t);

// extrapolate for many value pairs between the same three ticks, as the
// fields of one frame and the joints and camera of one sample are. In steady
// play the target lies as far ahead of the newest tick as the newest lies
// ahead of the older one; the rounded step is then exactly b - o, and no
// division is needed.
class Extrapolation {
 public:
  Extrapolation(std::uint32_t tb, std::uint32_t to, std::uint32_t t) {
    const std::uint32_t span = tb - to;
    den_ = span == 0 ? 1 : static_cast<std::int64_t>(span);
    dt_ = static_cast<std::int64_t>(static_cast<std::uint32_t>(t - tb));
    // With dt <= 2^31 and |b - o| < 2^32 the product and the rounding term
    // stay below 2^63: nothing saturates.
    steady_ = dt_ == den_ && dt_ <= (std::int64_t{1} << 31);
  }

  std::int32_t operator()(std::int32_t b, std::int32_t o) const {
    if (steady_) {
      const std::int64_t x = 2 * static_cast<std::int64_t>(b) - o;
      return static_cast<std::int32_t>(x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : x);
    }
    return stepped(b, o);
  }

 private:
  std::int32_t stepped(std::int32_t b, std::int32_t o) const;

  std::int64_t den_ = 1;
  std::int64_t dt_ = 0;
  bool steady_ = false;
};

// The model index 0..7 of a residual: the bit length of |f - p|, at most 7.
inline unsigned context(std::int32_t p, std::int32_t f) {
  const std::int64_t d = static_cast<std::int64_t>(f) - p;
  const auto a = static_cast<std::uint64_t>(d < 0 ? -d : d);
  // The bit length of a is the index of the highest one of 2a + 1, which
  // is never zero (a < 2^32).
  const auto len = static_cast<unsigned>(63 - std::countl_zero(2 * a + 1));
  return len < 7 ? len : 7;
}

// The nonzero residual of v against p, after its flag: see `residual`.
// Inline up to the first bit of the magnitude, which is all that a step of
// one needs.
template <range::Channel C, class V>
Status nonzero_residual(C& ch, V& v, std::int32_t p, range::Integer& m) {
  std::int64_t r = 0;
  if constexpr (!C::decoding) r = static_cast<std::int64_t>(v) - p;
  if (auto s = ch.signed_nonzero(m, r); !s) return s;
  if constexpr (C::decoding) {
    std::int64_t x = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(p), r, &x) || x < INT32_MIN || x > INT32_MAX) {
      return fail(errors::value_out_of_range);
    }
    v = static_cast<std::int32_t>(x);
  }
  return {};
}

// v relative to its prediction p (a signed integer code), with the model
// M[context(p, f)] chosen by the reference f. Decoding fails with "value out
// of range" when p plus the residual is not a 32-bit value. Most residuals
// are zero, one modelled bit: that bit is coded inline, the rest out of
// line.
template <range::Channel C, class V>
[[gnu::always_inline]] inline Status residual(C& ch, V& v, std::int32_t p, std::int32_t f, range::Integer* models) {
  range::Integer& m = models[context(p, f)];
  bool nonzero = false;
  if constexpr (!C::decoding) nonzero = static_cast<std::int64_t>(v) != p;
  ch.bit(m.nonzero, nonzero);
  if (nonzero) return nonzero_residual(ch, v, p, m);
  if constexpr (C::decoding) v = p;
  return {};
}

// Index of the quaternion component left out of the coding: the largest
// |p_i| (as unsigned 32-bit magnitudes), ties to the higher index.
inline unsigned omitted_component(const std::int32_t* p) {
  auto mag = [](std::int32_t x) { return x < 0 ? 0u - static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x); };
  const std::uint32_t a0 = mag(p[0]), a1 = mag(p[1]), a2 = mag(p[2]), a3 = mag(p[3]);
  if (a3 >= a0 && a3 >= a1 && a3 >= a2) return 3;
  if (a2 >= a0 && a2 >= a1) return 2;
  if (a1 >= a0) return 1;
  return 0;
}

// floor(sqrt(x)) rounded to the nearest integer: u + 1 when x - u^2 > u.
std::uint64_t rounded_sqrt_large(std::uint64_t x);
inline std::uint64_t rounded_sqrt(std::uint64_t x) {
  // Below 2^50 (every reconstruction of the frame format's scales, at most
  // 2^30) the square root in double precision truncates to floor(sqrt(x))
  // exactly: x is exact, and a root that is not a whole number lies further
  // from the next one than the rounding of the root can move it.
  if (x >= (std::uint64_t{1} << 50)) return rounded_sqrt_large(x);
  const auto u = static_cast<std::uint64_t>(__builtin_sqrt(static_cast<double>(x)));
  return x - u * u > u ? u + 1 : u;
}

// The magnitude of the omitted component of a unit quaternion of the given
// scale whose other three components have the squares' sum s: the rounded
// square root of scale^2 - s (0 when s exceeds scale^2), at most 2^31 - 1.
inline std::int64_t reconstructed_component(std::uint64_t s, std::int64_t scale) {
  const auto a2 = static_cast<std::uint64_t>(scale * scale);
  std::uint64_t u = rounded_sqrt(s <= a2 ? a2 - s : 0);
  if (u > static_cast<std::uint64_t>(INT32_MAX)) u = INT32_MAX;
  return static_cast<std::int64_t>(u);
}

// A unit quaternion q[0..3] of the given scale: three components as
// residuals with the context models, the omitted one (chosen from the
// prediction, so no bit names it) as its difference from the unit-length
// reconstruction with the model `omitted`.
template <range::Channel C, class V>
Status quaternion(C& ch, V* q, const std::int32_t* p, const std::int32_t* f, range::Integer* models,
                  range::Integer& omitted, std::int64_t scale) {
  const unsigned k = omitted_component(p);
  std::uint64_t s = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (i == k) continue;
    if (auto st = residual(ch, q[i], p[i], f[i], models); !st) return st;
    const std::int64_t qi = q[i];
    s += static_cast<std::uint64_t>(qi * qi);
  }
  const std::int64_t u = reconstructed_component(s, scale);
  const std::int64_t r = p[k] < 0 ? -u : u;
  std::int64_t c = static_cast<std::int64_t>(q[k]) - r;
  if (auto st = ch.signed_integer(omitted, c); !st) return st;
  if constexpr (C::decoding) {
    std::int64_t x = 0;
    if (__builtin_add_overflow(r, c, &x) || x < INT32_MIN || x > INT32_MAX) return fail(errors::value_out_of_range);
    q[k] = static_cast<std::int32_t>(x);
  }
  return {};
}

// Which words of `values` (as many as `base` holds) differ from `base` and
// how: the
// change count, then per change the gap to it and its XOR with the base
// (5 bits of highest-bit index, then the bits below it).
template <range::Channel C, class W>
Status code_words(C& ch, W* values, std::span<const std::uint32_t> base, range::Integer& count_model,
                  range::Integer& gap_model) {
  const std::size_t n = base.size();
  std::uint64_t count = 0;
  if constexpr (!C::decoding) {
    for (std::size_t i = 0; i < n; ++i) count += values[i] != base[i] ? 1 : 0;
  }
  ch.unsigned_integer(count_model, count);
  if (count > n) return fail(errors::count_out_of_range);
  std::uint64_t next = 0;
  for (std::uint64_t c = 0; c < count; ++c) {
    std::uint64_t gap = 0;
    if constexpr (!C::decoding) {
      std::size_t i = next;
      while (i < n && values[i] == base[i]) ++i;
      if (i < n) gap = i - next;
    }
    ch.unsigned_integer(gap_model, gap);
    if (gap > n) return fail(errors::count_out_of_range);
    const std::uint64_t i = next + gap;
    if (i >= n) return fail(errors::changed_word_out_of_range);
    std::uint64_t x = 0;
    std::uint64_t h = 0;
    if constexpr (!C::decoding) {
      x = values[i] ^ base[i];
      h = static_cast<std::uint64_t>(std::bit_width(x)) - 1;
    }
    ch.direct(h, 5);
    ch.direct(x, static_cast<unsigned>(h));
    if constexpr (C::decoding) values[i] = base[i] ^ static_cast<std::uint32_t>(x | (std::uint64_t{1} << h));
    next = i + 1;
  }
  return {};
}

// A word list against a base of any length: a same-length flag, the length
// when it differs (the base then being that many zero words), then the
// words. A length above `limit` fails with "count out of range".
template <range::Channel C, class L>
Status code_word_list(C& ch, L& values, std::span<const std::uint32_t> base, Models& models, std::size_t limit,
                      range::Integer& count_model, range::Integer& gap_model) {
  if constexpr (!C::decoding) {
    if (values.size() > limit) return fail(errors::count_out_of_range);
  }
  bool same = values.size() == base.size();
  ch.bit(models.same_length, same);
  if (same) {
    if constexpr (C::decoding) values.assign(base.begin(), base.end());
  } else {
    std::uint64_t n = values.size();
    ch.unsigned_integer(models[Models::length], n);
    if (n > limit) return fail(errors::count_out_of_range);
    if (n == base.size()) noncanonical(ch);  // the same-length flag would have done
    base = std::span<const std::uint32_t>(zero_words).first(n);
    if constexpr (C::decoding) values.assign(n, 0);
  }
  return code_words(ch, values.data(), base, count_model, gap_model);
}

}  // namespace fields

}  // namespace tarvo2::protocol::frames
