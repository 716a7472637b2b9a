/*
 * Binary range coding of bits and integers over adaptive models. The encoder keeps a low whose bit
 * 32 holds a carry, a range, one cached output byte and a count of pending 0xFF bytes, so that a
 * late carry can still ripple back into bytes not yet written; the decoder mirrors it with a code
 * read ahead from the input. An integer is coded by its magnitude: the bit length as a unary
 * prefix over length models, then the bit below the leading one on a model chosen by that length,
 * then the remaining bits direct. Encoder and decoder must call the same models in the same order,
 * and finish comes last.
 */
#include "range.hpp"

#include <bit>

namespace tarvo2::range {

namespace {

constexpr std::uint64_t max_u64 = ~std::uint64_t{0};
// Largest magnitude a negative int64 can have; the positive limit is one less.
constexpr std::uint64_t two_pow_63 = std::uint64_t{1} << 63;
// The unary prefix of `magnitude` stops after this many one bits.
constexpr unsigned max_prefix = 63;

// Lengths from lengths - 1 up to 63 all share the last model entry.
constexpr std::size_t entry(unsigned i) { return i < Integer::lengths - 1 ? i : Integer::lengths - 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

void RangeEncoder::shift_low() {
  if ((low_ >> 24) == 0xFF) {
    // The top byte may still become 0x00 through a carry: defer it.
    ++pending_;
    low_ = (low_ << 8) & 0xFFFFFFFFu;
    return;
  }
  // Bit 32 is the carry out of earlier additions: it is added to the cached byte and turns every
  // deferred 0xFF into 0x00.
  const auto carry = static_cast<std::uint8_t>(low_ >> 32);
  // The first call only fills the cache; nothing is written before it.
  if (started_) output_.push_back(static_cast<std::uint8_t>(cache_ + carry));
  started_ = true;
  const std::uint8_t deferred = carry ? 0x00 : 0xFF;
  for (; pending_ > 0; --pending_) output_.push_back(deferred);
  cache_ = static_cast<std::uint8_t>(low_ >> 24);
  low_ = (low_ << 8) & 0xFFFFFFFFu;
}

void RangeEncoder::finish() {
  // Within [low, low + range) take the value with the most trailing zero
  // bits, so that as many final bytes as possible are zero and can be
  // dropped.
  const std::uint64_t limit = low_ + range_;
  // k = 0 always succeeds, since x is then low itself, which lies below low + range; for example
  // low 0x1234 and range 0x100 fail for k = 9 (x = 0x1400) and stop at k = 8 with x = 0x1300.
  for (unsigned k = 40;; --k) {
    const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
    const std::uint64_t x = (low_ + mask) & ~mask;
    if (x < limit) {
      low_ = x;
      break;
    }
  }
  // Five shifts push out the cache and all four bytes of low.
  for (int i = 0; i < 5; ++i) shift_low();
  while (!output_.empty() && output_.back() == 0) output_.pop_back();
}

void RangeEncoder::magnitude(Integer& m, std::uint64_t v) {
  if (v == 0) v = 1;  // never passed; coded like 1
  // For v = 6 (binary 110), l is 2: two ones and a zero, then top bit 1, then one direct bit 0.
  const unsigned l = static_cast<unsigned>(std::bit_width(v)) - 1;
  for (unsigned i = 0; i < l; ++i) bit(m.length[entry(i)], true);
  // At length 63 the prefix ends without a terminating zero.
  if (l < max_prefix) bit(m.length[entry(l)], false);
  if (l == 0) return;
  bit(m.top[entry(l)], ((v >> (l - 1)) & 1u) != 0);
  direct(v, l - 1);
}

void RangeEncoder::unsigned_integer(Integer& m, std::uint64_t u) {
  // Shifted up by one so that zero becomes magnitude 1; the two largest values both become max and
  // are told apart by one direct bit.
  const std::uint64_t v = u == max_u64 ? max_u64 : u + 1;
  magnitude(m, v);
  if (v == max_u64) direct(u == max_u64 ? 1 : 0, 1);
}

Status RangeEncoder::signed_integer(Integer& m, std::int64_t s) {
  bit(m.nonzero, s != 0);
  if (s == 0) return {};
  bit(m.negative, s < 0);
  const auto u = static_cast<std::uint64_t>(s);
  // ~u + 1 negates in unsigned arithmetic, so INT64_MIN yields 2^63 without overflow.
  magnitude(m, s < 0 ? ~u + 1 : u);
  return {};
}

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

RangeDecoder::RangeDecoder(codec::ByteView input) : input_(input) {
  // Fills the code with the first four input bytes.
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
}

void RangeDecoder::magnitude(Integer& m, std::uint64_t& v) {
  unsigned l = 0;
  // Reads at most 63 length bits, stopping early at the first zero.
  while (l < max_prefix) {
    bool one = false;
    bit(m.length[entry(l)], one);
    if (!one) break;
    ++l;
  }
  if (l == 0) {
    v = 1;
    return;
  }
  bool t = false;
  bit(m.top[entry(l)], t);
  std::uint64_t r = 0;
  direct(r, l - 1);
  // Rebuilds 2^l plus the coded top bit plus the direct bits: l 2, t 1, r 0 gives 6.
  v = (std::uint64_t{1} << l) + (static_cast<std::uint64_t>(t) << (l - 1)) + r;
}

void RangeDecoder::unsigned_integer(Integer& m, std::uint64_t& u) {
  std::uint64_t v = 0;
  magnitude(m, v);
  // The two largest values share magnitude max; one direct bit chooses between them.
  if (v == max_u64) {
    std::uint64_t b = 0;
    direct(b, 1);
    u = max_u64 - 1 + b;
  } else {
    u = v - 1;
  }
}

Status RangeDecoder::signed_integer(Integer& m, std::int64_t& s) {
  bool nonzero = false;
  bit(m.nonzero, nonzero);
  if (!nonzero) {
    s = 0;
    return {};
  }
  bool negative = false;
  bit(m.negative, negative);
  std::uint64_t v = 0;
  magnitude(m, v);
  if (negative) {
    // Magnitudes beyond the int64 range are rejected rather than wrapped.
    if (v > two_pow_63) return std::unexpected(errors::integer_out_of_range);
    s = static_cast<std::int64_t>(~v + 1);  // -2^63 wraps onto itself
  } else {
    if (v > two_pow_63 - 1) return std::unexpected(errors::integer_out_of_range);
    s = static_cast<std::int64_t>(v);
  }
  return {};
}

}  // namespace tarvo2::range
