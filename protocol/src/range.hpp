// Binary adaptive range coder of the player-state frame format.
//
// A carry-propagating range coder with a 32-bit range and 15-bit
// probabilities. Three details make it this coder and no other, and game
// clients depend on every one of them:
//   - the first byte of the classic scheme (always zero) is never written;
//   - `finish` picks the value with the most trailing zero bits inside the
//     final interval and then drops trailing zero bytes, which the decoder
//     reads back as zeros past the end of its input;
//   - a model adapts at speed 1/d with d = min(count, 30) + 2, so a fresh
//     model moves half way on its first update and settles at 1/32.
//
// `RangeEncoder` and `RangeDecoder` offer the same operations (the `Channel`
// concept below) with the same signatures, so each piece of the frame format
// is one routine templated over the channel that writes with the encoder and
// reads with the decoder. The encoder codes the value it is given; the
// decoder stores the decoded value into the variable it is given. Both update
// the models identically.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <type_traits>

#include "codec.hpp"

namespace tarvo2::protocol::range {

namespace errors {
inline constexpr const char* integer_out_of_range = "integer out of range";
}  // namespace errors

// Success, or one of the fixed static error texts.
using Status = codec::Result<void>;

// x / d for x <= 32768 and d in 2..32 as (x * reciprocal[d]) >> 32 with
// reciprocal[d] = ceil(2^32 / d): the rounding error of the reciprocal is
// below d / 2^32 per unit of x, too small to reach the next integer for any
// x below 2^27. (The test checks every case.) A division per coded bit
// would otherwise dominate the coder's time.
inline constexpr std::array<std::uint32_t, 33> reciprocal = [] {
  std::array<std::uint32_t, 33> r{};
  for (std::uint64_t d = 2; d <= 32; ++d) r[d] = static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + d - 1) / d);
  return r;
}();

inline std::uint32_t divide_small(std::uint32_t x, std::uint32_t d) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * reciprocal[d]) >> 32);
}

// The reciprocal of a model's divisor by its count: d = min(count, 30) + 2.
inline constexpr std::array<std::uint32_t, 256> adaptation = [] {
  std::array<std::uint32_t, 256> a{};
  for (std::size_t c = 0; c < a.size(); ++c) a[c] = reciprocal[(c < 30 ? c : 30) + 2];
  return a;
}();

// One adaptive binary model. `probability` is the chance of a 0 bit on a
// scale where 32768 is certain.
struct BitModel {
  std::uint16_t probability = 16384;
  std::uint8_t count = 0;

  // The adaptation step taken after every modelled bit, on both sides: with
  // d = min(count, 30) + 2 taken before the count moves, a 0 bit moves the
  // probability by (32768 - p) / d up, a 1 bit by p / d down. From any
  // probability up to 32768 the result stays within 32768: it always fits
  // the 16 bits, and no clamp is needed.
  void update(bool bit) {
    const std::uint64_t r = adaptation[count];
    count = static_cast<std::uint8_t>(count + (count != 255 ? 1 : 0));
    const std::uint32_t p = probability;
    if (bit) {
      probability = static_cast<std::uint16_t>(p - ((p * r) >> 32));
    } else {
      probability = static_cast<std::uint16_t>(p + (((32768u - p) * r) >> 32));
    }
  }

  friend bool operator==(const BitModel&, const BitModel&) = default;
};

// The adaptive model of one integer quantity. `length` models the unary
// bit-length prefix (position i uses entry min(i, 23)); `top` the first bit
// below the leading one of a value whose floor(log2) is L (entry min(L, 23));
// `nonzero` and `negative` are used by signed values only.
struct Integer {
  static constexpr std::size_t lengths = 24;
  std::array<BitModel, lengths> length{};
  std::array<BitModel, lengths> top{};
  BitModel nonzero{};
  BitModel negative{};
};

inline constexpr std::uint32_t top_value = 1u << 24;

class RangeEncoder {
 public:
  static constexpr bool decoding = false;

  // A fresh encoder. `reuse` lends the storage of a spent buffer; its
  // contents are cleared.
  explicit RangeEncoder(codec::Bytes reuse = {}) : output_(std::move(reuse)) {
    output_.clear();
    next_ = end_ = output_.data();
  }
  // The write position points into the encoder's own buffer.
  RangeEncoder(const RangeEncoder&) = delete;
  RangeEncoder& operator=(const RangeEncoder&) = delete;

  void bit(BitModel& m, bool value) {
    const std::uint32_t bound = (range_ >> 15) * m.probability;
    if (value) {
      low_ += bound;
      range_ -= bound;
    } else {
      range_ = bound;
    }
    m.update(value);
    normalize();
  }

  // The low n bits of the value (n <= 64), most significant first, each at
  // probability one half.
  void direct(std::uint64_t value, unsigned n) {
    // Branch-free: these bits are as good as random.
    for (unsigned i = n; i-- > 0;) {
      range_ >>= 1;
      low_ += range_ & (0u - static_cast<std::uint32_t>((value >> i) & 1u));
      normalize();
    }
  }

  // An Elias-gamma-like code of v >= 1 with adaptive prefix models. Values
  // of 2^63 and more have a prefix of 63 one bits and no terminator. The
  // first prefix bit, all that the common value 1 needs, is coded inline.
  void magnitude(Integer& m, std::uint64_t v) {
    bit(m.length[0], v > 1);
    if (v > 1) magnitude_above_one(m, v);
  }
  void unsigned_integer(Integer& m, std::uint64_t u);
  // Never fails; the result type matches the decoder's.
  Status signed_integer(Integer& m, std::int64_t s);
  // What signed_integer codes after its nonzero flag, for s != 0: callers
  // that code the flag themselves keep the common zero case inline.
  Status signed_nonzero(Integer& m, std::int64_t s);

  // The byte-output step: the top byte of `low` goes to the output. A carry
  // out of `low` (bit 32) first adds one to the bytes already written,
  // turning a trailing run of 0xFF bytes into 0x00 and raising the byte
  // before it; since the whole output stays in memory, this gives the bytes
  // of the classic scheme that holds such bytes back until no carry can
  // reach them, without its bookkeeping. (The classic scheme's first byte,
  // always zero, has no place here at all.)
  void shift_low() {
    if (low_ > 0xFFFFFFFFu) [[unlikely]] {
      carry();
    }
    if (next_ == end_) [[unlikely]] {
      grow();
    }
    *next_++ = static_cast<std::uint8_t>(low_ >> 24);
    low_ = (low_ << 8) & 0xFFFFFFFFu;
  }
  // The closing flush, once after the last value. Only after it does
  // `output` hold the coded bytes.
  void finish();

  const codec::Bytes& output() const { return output_; }
  codec::Bytes take_output() && { return std::move(output_); }

 private:
  template <bool>
  friend class BasicRangeDecoder;

  void normalize() {
    while (range_ < top_value) {
      range_ <<= 8;
      shift_low();
    }
  }
  void carry();
  void grow();
  // The rest of `magnitude` for v >= 2, after its first prefix bit.
  void magnitude_above_one(Integer& m, std::uint64_t v);

  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  // The next byte to write and the end of the buffer's usable part:
  // `output_` is sized ahead of the writes and trimmed by `finish`.
  std::uint8_t* next_ = nullptr;
  std::uint8_t* end_ = nullptr;
  codec::Bytes output_;
};

// ---------------------------------------------------------------------------
// Integer codes, inline: they run for every coded value.
// ---------------------------------------------------------------------------

namespace detail {
inline constexpr std::uint64_t max_u64 = ~std::uint64_t{0};
inline constexpr std::uint64_t two_pow_63 = std::uint64_t{1} << 63;
// The unary prefix of `magnitude` stops after this many one bits.
inline constexpr unsigned max_prefix = 63;
constexpr std::size_t entry(unsigned i) { return i < Integer::lengths - 1 ? i : Integer::lengths - 1; }
}  // namespace detail

inline void RangeEncoder::unsigned_integer(Integer& m, std::uint64_t u) {
  const std::uint64_t v = u == detail::max_u64 ? detail::max_u64 : u + 1;
  magnitude(m, v);
  if (v == detail::max_u64) direct(u == detail::max_u64 ? 1 : 0, 1);
}

inline Status RangeEncoder::signed_integer(Integer& m, std::int64_t s) {
  bit(m.nonzero, s != 0);
  if (s == 0) return {};
  return signed_nonzero(m, s);
}

inline Status RangeEncoder::signed_nonzero(Integer& m, std::int64_t s) {
  bit(m.negative, s < 0);
  const auto u = static_cast<std::uint64_t>(s);
  magnitude(m, s < 0 ? ~u + 1 : u);
  return {};
}

// The reading side of the integer codes, shared by the decoder and the
// transcoder (anything with the decoder's `bit` and `direct`).
namespace detail {

// The rest of `magnitude` after a first prefix bit of 1.
template <class D>
[[gnu::noinline]] void read_magnitude_above_one(D& d, Integer& m, std::uint64_t& v) {
  unsigned l = 1;
  while (l < max_prefix) {
    bool one = false;
    d.bit(m.length[entry(l)], one);
    if (!one) break;
    ++l;
  }
  bool t = false;
  d.bit(m.top[entry(l)], t);
  std::uint64_t r = 0;
  d.direct(r, l - 1);
  v = (std::uint64_t{1} << l) + (static_cast<std::uint64_t>(t) << (l - 1)) + r;
}

// The first prefix bit inline: a 0 there is the common value 1.
template <class D>
[[gnu::always_inline]] inline void read_magnitude(D& d, Integer& m, std::uint64_t& v) {
  bool one = false;
  d.bit(m.length[0], one);
  if (!one) {
    v = 1;
    return;
  }
  read_magnitude_above_one(d, m, v);
}

template <class D>
[[gnu::always_inline]] inline void read_unsigned(D& d, Integer& m, std::uint64_t& u) {
  std::uint64_t v = 0;
  read_magnitude(d, m, v);
  if (v == max_u64) {
    std::uint64_t b = 0;
    d.direct(b, 1);
    u = max_u64 - 1 + b;
  } else {
    u = v - 1;
  }
}

template <class D>
[[gnu::always_inline]] inline Status read_signed_nonzero(D& d, Integer& m, std::int64_t& s) {
  bool negative = false;
  d.bit(m.negative, negative);
  std::uint64_t v = 0;
  read_magnitude(d, m, v);
  if (negative) {
    if (v > two_pow_63) return codec::fail(errors::integer_out_of_range);
    s = static_cast<std::int64_t>(~v + 1);  // -2^63 wraps onto itself
  } else {
    if (v > two_pow_63 - 1) return codec::fail(errors::integer_out_of_range);
    s = static_cast<std::int64_t>(v);
  }
  return {};
}

template <class D>
[[gnu::always_inline]] inline Status read_signed(D& d, Integer& m, std::int64_t& s) {
  bool nonzero = false;
  d.bit(m.nonzero, nonzero);
  if (!nonzero) {
    s = 0;
    return {};
  }
  return read_signed_nonzero(d, m, s);
}

}  // namespace detail

// Reads what a RangeEncoder wrote. Bytes at or past the end of the input
// read as 0, so a tail of zero bytes dropped by `finish` comes back, and a
// short input is never an error in itself.
//
// With `Recode`, it also writes, in the same pass, what a RangeEncoder would
// write for the decoded values: an encoder's range always equals its
// decoder's, so re-coding costs one more addition per coded bit and the
// byte output instead of a second run over the models. The result is the
// canonical coding of what was read. It differs from the input whenever the
// writer chose another coding of the same values (trailing bytes, another
// final value, a length sent in full where the same-length flag would do):
// callers compare values, never bytes. Where the frame format allows two
// codings of the same values, the frame coder calls `noncanonical()` on the
// side that the encoder would not have taken, and `canonical()` then says
// that `output()` is not the encoder's.
template <bool Recode>
class BasicRangeDecoder {
 public:
  static constexpr bool decoding = true;

  // Borrows the input for the decoder's lifetime; `reuse` lends the storage
  // of a spent output buffer to the re-coding side.
  explicit BasicRangeDecoder(codec::ByteView input) : input_(input) { start(); }
  BasicRangeDecoder(codec::ByteView input, codec::Bytes reuse) requires Recode : input_(input),
                                                                                 encoder_(std::move(reuse)) {
    start();
  }

  void bit(BitModel& m, bool& value) {
    const std::uint32_t bound = (range_ >> 15) * m.probability;
    if (code_ < bound) {
      range_ = bound;
      value = false;
    } else {
      code_ -= bound;
      range_ -= bound;
      if constexpr (Recode) encoder_.low_ += bound;
      value = true;
    }
    m.update(value);
    normalize();
  }

  void direct(std::uint64_t& value, unsigned n) {
    std::uint64_t v = 0;
    // Branch-free: these bits are as good as random.
    for (unsigned i = 0; i < n; ++i) {
      range_ >>= 1;
      const std::uint32_t b = code_ >= range_ ? 1u : 0u;
      code_ -= range_ & (0u - b);
      if constexpr (Recode) encoder_.low_ += range_ & (0u - b);
      v = (v << 1) | b;
      normalize();
    }
    value = v;
  }

  void magnitude(Integer& m, std::uint64_t& v) { detail::read_magnitude(*this, m, v); }
  void unsigned_integer(Integer& m, std::uint64_t& u) { detail::read_unsigned(*this, m, u); }
  // Fails with "integer out of range" when the decoded magnitude does not
  // fit a signed 64-bit value.
  Status signed_integer(Integer& m, std::int64_t& s) { return detail::read_signed(*this, m, s); }
  // What signed_integer reads after a nonzero flag of 1.
  Status signed_nonzero(Integer& m, std::int64_t& s) { return detail::read_signed_nonzero(*this, m, s); }

  // Index of the next input byte; may lie past the end.
  std::size_t position() const { return position_; }

  // The input took a coding that the encoder would not have chosen.
  void noncanonical() requires Recode { canonical_ = false; }
  bool canonical() const requires Recode { return canonical_; }
  // The closing flush of the re-coding side, once after the last value.
  void finish() requires Recode {
    encoder_.range_ = range_;
    encoder_.finish();
  }
  codec::Bytes take_output() && requires Recode { return std::move(encoder_).take_output(); }

 private:
  struct Nothing {};
  static constexpr auto fresh_flag() {
    if constexpr (Recode) {
      return true;
    } else {
      return Nothing{};
    }
  }

  void start() {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
  }
  std::uint8_t next_byte() {
    const std::uint8_t b = position_ < input_.size() ? input_[position_] : 0;
    ++position_;
    return b;
  }
  void normalize() {
    while (range_ < top_value) {
      code_ = (code_ << 8) | next_byte();
      range_ <<= 8;
      if constexpr (Recode) encoder_.shift_low();
    }
  }

  codec::ByteView input_;
  std::size_t position_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint32_t code_ = 0;
  [[no_unique_address]] std::conditional_t<Recode, RangeEncoder, Nothing> encoder_;
  [[no_unique_address]] std::conditional_t<Recode, bool, Nothing> canonical_ = fresh_flag();
};

using RangeDecoder = BasicRangeDecoder<false>;
using RangeTranscoder = BasicRangeDecoder<true>;

// The operations shared by both coders; frame routines are templates over
// it. `C::decoding` tells the few places where writing and reading differ
// in substance (a decoded value must be checked before it is stored).
template <class C>
concept Channel = requires(C& c, BitModel& bm, Integer& im, bool& b, std::uint64_t& u, std::int64_t& s) {
  { C::decoding } -> std::convertible_to<bool>;
  c.bit(bm, b);
  c.direct(u, 5u);
  c.magnitude(im, u);
  c.unsigned_integer(im, u);
  { c.signed_integer(im, s) } -> std::same_as<Status>;
  { c.signed_nonzero(im, s) } -> std::same_as<Status>;
};

}  // namespace tarvo2::protocol::range
