#include "range.hpp"
#include "ascii.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarvo2::protocol::range {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

TEST(RangeCoder, FreshEncoderFinishesEmptyAndEmptyInputReadsZeros) {
  RangeEncoder enc;
  enc.finish();
  EXPECT_TRUE(enc.output().empty());

  RangeDecoder dec(protocol::codec::ByteView{});
  BitModel bm;
  bool b = true;
  dec.bit(bm, b);
  EXPECT_FALSE(b);
  Integer im;
  std::uint64_t u = 99;
  dec.unsigned_integer(im, u);
  EXPECT_EQ(u, 0u);
  std::int64_t s = 99;
  ASSERT_TRUE(dec.signed_integer(im, s));
  EXPECT_EQ(s, 0);
}

TEST(RangeCoder, BitModelAdaptation) {
  BitModel zero;
  zero.update(false);
  EXPECT_EQ(zero.probability, 24576);
  EXPECT_EQ(zero.count, 1);
  BitModel one;
  one.update(true);
  EXPECT_EQ(one.probability, 8192);
  EXPECT_EQ(one.count, 1);

  // The divisor is min(count, 30) + 2, taken before the count moves.
  struct Case {
    std::uint8_t count;
    bool bit;
    std::uint16_t probability;
    std::uint8_t next_count;
  };
  for (const Case& c : {Case{29, false, 16384 + 16384 / 31, 30}, Case{30, false, 16384 + 16384 / 32, 31},
                        Case{31, false, 16384 + 16384 / 32, 32}, Case{200, true, 16384 - 16384 / 32, 201},
                        Case{255, false, 16384 + 16384 / 32, 255}}) {
    BitModel m{16384, c.count};
    m.update(c.bit);
    EXPECT_EQ(m.probability, c.probability) << int(c.count);
    EXPECT_EQ(m.count, c.next_count) << int(c.count);
  }

  // The reciprocal division is exact over the whole domain of the update.
  for (std::uint32_t d = 2; d <= 32; ++d) {
    for (std::uint32_t x = 0; x <= 32768; ++x) ASSERT_EQ(divide_small(x, d), x / d) << x << "/" << d;
  }

  // The encoder updates the model it codes with.
  RangeEncoder enc;
  BitModel m;
  enc.bit(m, false);
  EXPECT_EQ(m.probability, 24576);
}

// Encodes one unsigned value with a fresh model and returns the model.
Integer models_after_unsigned(std::uint64_t u, protocol::codec::Bytes* out = nullptr) {
  RangeEncoder enc;
  Integer m;
  enc.unsigned_integer(m, u);
  enc.finish();
  if (out) *out = enc.output();
  return m;
}

TEST(RangeCoder, UnsignedZeroIsOneTerminatorBit) {
  const Integer m = models_after_unsigned(0);
  EXPECT_EQ(m.length[0], (BitModel{24576, 1}));
  for (std::size_t i = 1; i < Integer::lengths; ++i) EXPECT_EQ(m.length[i], BitModel{}) << i;
  for (const BitModel& t : m.top) EXPECT_EQ(t, BitModel{});
}

TEST(RangeCoder, UnsignedTopValuesShareTheTruncatedPrefix) {
  protocol::codec::Bytes a;
  protocol::codec::Bytes b;
  const Integer ma = models_after_unsigned(max_u64 - 1, &a);
  const Integer mb = models_after_unsigned(max_u64, &b);
  // 63 one bits and no terminator: entries 0..22 once, entry 23 forty times,
  // all ones; top[23] once with bit 1.
  for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(ma.length[i], (BitModel{8192, 1})) << i;
  EXPECT_EQ(ma.length[23].count, 40);
  EXPECT_LT(ma.length[23].probability, 1000);
  EXPECT_EQ(ma.top[23], (BitModel{8192, 1}));
  EXPECT_EQ(ma.length, mb.length);
  EXPECT_EQ(ma.top, mb.top);
  // Only the final direct bit differs.
  EXPECT_NE(a, b);

  for (std::uint64_t u : {max_u64 - 1, max_u64, max_u64 - 2, (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63}) {
    protocol::codec::Bytes bytes;
    models_after_unsigned(u, &bytes);
    RangeDecoder dec(bytes);
    Integer m;
    std::uint64_t v = 0;
    dec.unsigned_integer(m, v);
    EXPECT_EQ(v, u);
  }
}

TEST(RangeCoder, LongValuesShareTheLastPrefixEntries) {
  RangeEncoder enc;
  Integer m;
  enc.magnitude(m, std::uint64_t{1} << 30);
  // Ones at positions 23..29 and the terminator at 30 all use entry 23.
  EXPECT_EQ(m.length[23].count, 8);
  EXPECT_EQ(m.top[23].count, 1);
  for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(m.length[i].count, 1) << i;
}

TEST(RangeCoder, SignedExtremesAndOutOfRangeMagnitudes) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  RangeEncoder enc;
  Integer m;
  for (std::int64_t s : {min, min + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, max}) {
    ASSERT_TRUE(enc.signed_integer(m, s));
  }
  enc.finish();
  RangeDecoder dec(enc.output());
  Integer dm;
  for (std::int64_t s : {min, min + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, max}) {
    std::int64_t v = 0;
    ASSERT_TRUE(dec.signed_integer(dm, v));
    EXPECT_EQ(v, s);
  }

  // A positive magnitude of 2^63 and a negative one of 2^63 + 1, coded by
  // hand, do not fit.
  for (bool negative : {false, true}) {
    RangeEncoder bad;
    Integer bm;
    bad.bit(bm.nonzero, true);
    bad.bit(bm.negative, negative);
    bad.magnitude(bm, (std::uint64_t{1} << 63) + (negative ? 1 : 0));
    bad.finish();
    RangeDecoder d(bad.output());
    Integer m2;
    std::int64_t v = 0;
    const Status st = d.signed_integer(m2, v);
    ASSERT_FALSE(st);
    EXPECT_STREQ(st.error().message, "integer out of range");
  }
}

TEST(RangeCoder, CarryRunsThroughDeferredFFBytes) {
  // This sequence leaves two 0xFF bytes deferred behind 0xF0 when a carry
  // arrives: they become 0x00 0x00 and the byte before them 0xF1.
  RangeEncoder enc;
  BitModel m;
  enc.direct(0xFFFFFFF9u, 32);
  enc.direct(0xFFFFFFFFu, 32);
  enc.direct(4107431752u, 32);
  enc.bit(m, false);
  enc.direct(0xFFFFFFFFu, 32);
  enc.bit(m, false);
  enc.finish();
  EXPECT_EQ(tarvo2::text::to_hex(enc.output()), "fffffff1000005fff4d26f53ad9077ffc0");

  RangeDecoder dec(enc.output());
  BitModel dm;
  std::uint64_t v = 0;
  bool b = true;
  dec.direct(v, 32);
  EXPECT_EQ(v, 0xFFFFFFF9u);
  dec.direct(v, 32);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  dec.direct(v, 32);
  EXPECT_EQ(v, 4107431752u);
  dec.bit(dm, b);
  EXPECT_FALSE(b);
  dec.direct(v, 32);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  dec.bit(dm, b);
  EXPECT_FALSE(b);
}

// A random mix of every operation, coded and decoded; the decoder also reads
// the output with extra zero bytes appended, which must change nothing.
TEST(RangeCoder, RandomStreamsRoundTripAndDropTrailingZeros) {
  struct Op {
    int kind;  // 0 bit, 1 direct, 2 unsigned, 3 signed, 4 magnitude
    std::size_t model;
    std::uint64_t value;
    unsigned n;
  };
  std::mt19937_64 rng(12345);
  auto random_value = [&]() -> std::uint64_t {
    switch (rng() % 4) {
      case 0: return rng() % 4;
      case 1: return rng() % 300;
      case 2: return rng() >> (rng() % 64);
      default: return max_u64 - rng() % 3;
    }
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<Op> ops(1 + rng() % 200);
    for (Op& op : ops) {
      op.kind = static_cast<int>(rng() % 5);
      op.model = rng() % 3;
      op.value = random_value();
      op.n = static_cast<unsigned>(rng() % 65);
      if (op.kind == 0) op.value &= 1;
      if (op.kind == 4 && op.value == 0) op.value = 1;
      if (op.kind == 1 && op.n < 64) op.value &= (std::uint64_t{1} << op.n) - 1;
    }
    RangeEncoder enc;
    std::vector<Integer> im(3);
    std::vector<BitModel> bm(3);
    for (const Op& op : ops) {
      switch (op.kind) {
        case 0: enc.bit(bm[op.model], op.value != 0); break;
        case 1: enc.direct(op.value, op.n); break;
        case 2: enc.unsigned_integer(im[op.model], op.value); break;
        case 3: ASSERT_TRUE(enc.signed_integer(im[op.model], static_cast<std::int64_t>(op.value))); break;
        default: enc.magnitude(im[op.model], op.value); break;
      }
    }
    enc.finish();
    const protocol::codec::Bytes out = enc.output();
    if (!out.empty()) {
      ASSERT_NE(out.back(), 0);
    }
    const protocol::codec::Bytes padded = [&] {
      protocol::codec::Bytes p = out;
      p.insert(p.end(), 6, 0);
      return p;
    }();
    for (const protocol::codec::Bytes* input : {&out, &padded}) {
      RangeDecoder dec(*input);
      std::vector<Integer> dim(3);
      std::vector<BitModel> dbm(3);
      for (const Op& op : ops) {
        switch (op.kind) {
          case 0: {
            bool b = false;
            dec.bit(dbm[op.model], b);
            ASSERT_EQ(b, op.value != 0);
            break;
          }
          case 1: {
            std::uint64_t v = 0;
            dec.direct(v, op.n);
            ASSERT_EQ(v, op.value);
            break;
          }
          case 2: {
            std::uint64_t v = 0;
            dec.unsigned_integer(dim[op.model], v);
            ASSERT_EQ(v, op.value);
            break;
          }
          case 3: {
            std::int64_t v = 0;
            ASSERT_TRUE(dec.signed_integer(dim[op.model], v));
            ASSERT_EQ(v, static_cast<std::int64_t>(op.value));
            break;
          }
          default: {
            std::uint64_t v = 0;
            dec.magnitude(dim[op.model], v);
            ASSERT_EQ(v, op.value);
            break;
          }
        }
      }
      for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(dbm[i], bm[i]);
    }
  }
}

// The encoder as the coding rules state it, step by step: a 64-bit low with
// the carry in bit 32, the cached byte, the count of deferred 0xFF bytes and
// the leading byte never written. The encoder writes its bytes at once and
// adds carries back into them; both must give the same bytes.
class PlainEncoder {
 public:
  void bit(BitModel& m, bool value) {
    const std::uint32_t bound = (range_ >> 15) * m.probability;
    if (value) {
      low_ += bound;
      range_ -= bound;
    } else {
      range_ = bound;
    }
    const std::uint32_t d = std::min<std::uint32_t>(m.count, 30) + 2;
    m.count = static_cast<std::uint8_t>(std::min(m.count + 1, 255));
    std::uint32_t p = m.probability;
    p = value ? p - p / d : p + (32768 - p) / d;
    m.probability = static_cast<std::uint16_t>(std::min<std::uint32_t>(p, 65535));
    normalize();
  }
  void direct(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      range_ >>= 1;
      if ((value >> i) & 1) low_ += range_;
      normalize();
    }
  }
  void magnitude(Integer& m, std::uint64_t v) {
    unsigned l = 0;
    while ((v >> l) > 1) ++l;
    for (unsigned i = 0; i < l; ++i) bit(m.length[std::min(i, 23u)], true);
    if (l < 63) bit(m.length[std::min(l, 23u)], false);
    if (l == 0) return;
    bit(m.top[std::min(l, 23u)], (v >> (l - 1)) & 1);
    direct(v, l - 1);
  }
  void unsigned_integer(Integer& m, std::uint64_t u) {
    const std::uint64_t v = u == max_u64 ? max_u64 : u + 1;
    magnitude(m, v);
    if (v == max_u64) direct(u == max_u64 ? 1 : 0, 1);
  }
  void signed_integer(Integer& m, std::int64_t s) {
    bit(m.nonzero, s != 0);
    if (s == 0) return;
    bit(m.negative, s < 0);
    const auto u = static_cast<std::uint64_t>(s);
    magnitude(m, s < 0 ? 0 - u : u);
  }
  protocol::codec::Bytes finish() {
    for (unsigned k = 40;; --k) {
      const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
      const std::uint64_t x = (low_ + mask) & ~mask;
      if (x < low_ + range_) {
        low_ = x;
        break;
      }
    }
    for (int i = 0; i < 5; ++i) shift_low();
    while (!out_.empty() && out_.back() == 0) out_.pop_back();
    return out_;
  }

  // Carries that turned deferred 0xFF bytes into 0x00.
  int carries_through_ff = 0;

 private:
  void normalize() {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
  void shift_low() {
    if ((low_ >> 24) == 0xFF) {
      ++pending_;
    } else {
      const auto carry = static_cast<std::uint8_t>(low_ >> 32);
      if (started_) out_.push_back(static_cast<std::uint8_t>(cache_ + carry));
      started_ = true;
      if (carry && pending_ > 0) ++carries_through_ff;
      for (; pending_ > 0; --pending_) out_.push_back(carry ? 0x00 : 0xFF);
      cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    low_ = (low_ << 8) & 0xFFFFFFFFu;
  }

  protocol::codec::Bytes out_;
  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint32_t pending_ = 0;
  bool started_ = false;
  std::uint8_t cache_ = 0;
};

// Random streams, some built to hold long runs of 0xFF bytes that a later
// carry turns over, coded by both encoders.
TEST(RangeCoder, EncoderAgreesWithThePlainCodingSteps) {
  std::mt19937_64 rng(2024);
  int carries_through_ff = 0;
  for (int round = 0; round < 2000; ++round) {
    RangeEncoder enc;
    PlainEncoder plain;
    std::vector<Integer> im(2);
    std::vector<BitModel> bm(2);
    std::vector<Integer> pim(2);
    std::vector<BitModel> pbm(2);
    const bool ones = round % 2 == 0;  // mostly one bits: 0xFF runs
    const int ops = 1 + static_cast<int>(rng() % 400);
    for (int i = 0; i < ops; ++i) {
      const std::size_t k = rng() % 2;
      const std::uint64_t v = ones ? ~std::uint64_t{0} >> (rng() % 8) : rng() >> (rng() % 64);
      switch (rng() % 5) {
        case 0: {
          const bool b = ones ? rng() % 16 != 0 : rng() % 4 == 0;
          enc.bit(bm[k], b);
          plain.bit(pbm[k], b);
          break;
        }
        case 1: {
          const auto n = static_cast<unsigned>(rng() % 65);
          enc.direct(v, n);
          plain.direct(v, n);
          break;
        }
        case 2:
          enc.unsigned_integer(im[k], v % 9);
          plain.unsigned_integer(pim[k], v % 9);
          break;
        case 3: {
          const auto s = static_cast<std::int64_t>(v);
          ASSERT_TRUE(enc.signed_integer(im[k], s));
          plain.signed_integer(pim[k], s);
          break;
        }
        default:
          enc.magnitude(im[k], v | 1);
          plain.magnitude(pim[k], v | 1);
          break;
      }
    }
    enc.finish();
    const protocol::codec::Bytes expected = plain.finish();
    ASSERT_EQ(tarvo2::text::to_hex(enc.output()), tarvo2::text::to_hex(expected)) << "round " << round;
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(bm[i], pbm[i]);
      ASSERT_EQ(im[i].length, pim[i].length);
      ASSERT_EQ(im[i].top, pim[i].top);
    }
    carries_through_ff += plain.carries_through_ff;
  }
  // The streams did reach the case the two encoders handle differently.
  EXPECT_GT(carries_through_ff, 0);
}

TEST(RangeCoder, FlushDropsZeroTail) {
  // A single likely 0 bit leaves an interval starting at 0: every flushed
  // byte is zero and the output is empty, yet it decodes.
  RangeEncoder enc;
  BitModel m;
  Integer im;
  enc.bit(m, false);
  enc.unsigned_integer(im, 0);
  enc.finish();
  EXPECT_TRUE(enc.output().empty());
  RangeDecoder dec(enc.output());
  BitModel dm;
  Integer dim;
  bool b = true;
  std::uint64_t u = 7;
  dec.bit(dm, b);
  dec.unsigned_integer(dim, u);
  EXPECT_FALSE(b);
  EXPECT_EQ(u, 0u);
}

}  // namespace
}  // namespace tarvo2::protocol::range
