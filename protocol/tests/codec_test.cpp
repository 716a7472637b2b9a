/*
 * Tests the codec's Writer and Reader: exact bytes for plain and zigzag varints and for
 * little-endian fixed-width values, the error each read gives on short or bad input, and
 * length-prefixed strings and byte views checked against a caller's maximum.
 */
#include "codec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace tarvo2::protocol::codec;

namespace {

// Runs fn on a fresh Writer and moves out what it wrote, so each case can compare whole byte
// strings.
Bytes write(auto fn) {
  Writer w;
  fn(w);
  return std::move(w).into_bytes();
}

}  // namespace

TEST(Codec, VarintBytes) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  // Seven bits per byte, low bits first, top bit set while more follow: 300 is 0b1_0010_1100, so
  // its low seven bits 0x2C go out with the top bit as 0xAC, and the remaining 2 as 0x02. A 64-bit
  // value needs ten bytes, the tenth holding one bit.
  for (const auto& c : cases) {
    EXPECT_EQ(write([&](Writer& w) { w.varint(c.value); }), c.bytes) << c.value;
    Reader r(c.bytes);
    EXPECT_EQ(r.varint().value(), c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(Codec, SignedVarintBytes) {
  struct Case {
    std::int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}}, {-1, {0x01}}, {1, {0x02}}, {-64, {0x7F}}, {64, {0x80, 0x01}},
  };
  // Zigzag interleaves signs before the varint: -1 becomes 1, 1 becomes 2, -64 becomes 127 (one
  // byte), and 64 becomes 128 (two bytes).
  for (const auto& c : cases) {
    EXPECT_EQ(write([&](Writer& w) { w.signed_varint(c.value); }), c.bytes) << c.value;
    Reader r(c.bytes);
    EXPECT_EQ(r.signed_varint().value(), c.value);
  }
  for (std::int64_t v : {std::int64_t{-2147483648LL}, std::int64_t{2147483647},
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    Bytes b = write([&](Writer& w) { w.signed_varint(v); });
    // Any 32-bit signed value zigzags to at most 2^32 - 1, which fills 32 bits and so needs five
    // seven-bit groups.
    if (v >= -2147483648LL && v <= 2147483647) {
      EXPECT_EQ(b.size(), 5u);
    }
    Reader r(b);
    EXPECT_EQ(r.signed_varint().value(), v);
  }
}

TEST(Codec, VarintLimits) {
  Bytes ten_ff(10, 0xFF);
  // A tenth byte that still has its top bit set is refused as too long. A tenth byte of 0x7F ends
  // the value, and the test expects all ones. A non-shortest form is accepted, and a continuation
  // with nothing after it is truncated.
  EXPECT_STREQ(Reader(ten_ff).varint().error().message, "varint too long");
  Bytes nine_then_7f(9, 0xFF);
  nine_then_7f.push_back(0x7F);
  EXPECT_EQ(Reader(nine_then_7f).varint().value(), ~0ull);
  Bytes non_shortest{0x80, 0x00};
  EXPECT_EQ(Reader(non_shortest).varint().value(), 0u);
  Bytes lone{0x80};
  EXPECT_STREQ(Reader(lone).varint().error().message, "truncated");

  // varint32 accepts 2^32 - 1 and refuses 2^32 with its own message.
  Bytes max32 = write([](Writer& w) { w.varint(4294967295u); });
  EXPECT_EQ(Reader(max32).varint32().value(), 4294967295u);
  Bytes over32 = write([](Writer& w) { w.varint(4294967296ull); });
  EXPECT_STREQ(Reader(over32).varint32().error().message, "varint exceeds 32 bits");
}

TEST(Codec, EmptyInputIsTruncatedForEveryKind) {
  Bytes empty;
  EXPECT_STREQ(Reader(empty).u8().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).boolean().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).u16().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).u32().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).u64().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).f32().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).varint().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).signed_varint().error().message, "truncated");
  EXPECT_STREQ(Reader(empty).bytes(10).error().message, "truncated");
  EXPECT_STREQ(Reader(empty).string(10).error().message, "truncated");
}

TEST(Codec, FixedWidthLittleEndian) {
  Bytes b = write([](Writer& w) {
    w.u8(0xAB);
    w.boolean(true);
    w.u16(0x1234);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708ull);
    w.i16(-2);
    w.i32(-3);
    w.f32(-1.5f);
  });
  // Little-endian throughout: 0x1234 is 34 12, -2 as i16 is FE FF, -3 as i32 is FD FF FF FF, and
  // -1.5f, bits 0xBFC00000, is 00 00 C0 BF.
  EXPECT_EQ(b, (Bytes{0xAB, 0x01, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0x08, 0x07, 0x06, 0x05, 0x04,
                      0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC0, 0xBF}));
  Reader r(b);
  EXPECT_EQ(r.u8().value(), 0xAB);
  EXPECT_EQ(r.boolean().value(), true);
  EXPECT_EQ(r.u16().value(), 0x1234);
  EXPECT_EQ(r.u32().value(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64().value(), 0x0102030405060708ull);
  EXPECT_EQ(r.i16().value(), -2);
  EXPECT_EQ(r.i32().value(), -3);
  EXPECT_EQ(r.f32().value(), -1.5f);
  EXPECT_STREQ(r.u8().error().message, "truncated");

  Bytes two{0x02};
  EXPECT_STREQ(Reader(two).boolean().error().message, "invalid boolean");
  Bytes short32{1, 2, 3};
  EXPECT_STREQ(Reader(short32).u32().error().message, "truncated");
}

TEST(Codec, FloatBitsPassUnchanged) {
  for (std::uint32_t bits : {0x7FC00001u, 0x7F800000u, 0xFF800000u, 0x80000000u}) {
    Bytes b = write([&](Writer& w) { w.u32(bits); });
    Reader r(b);
    // Each pattern is written as a raw u32 and compared as bits after reading through f32, so
    // reading must keep the exact bit pattern.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32().value()), bits);
  }
}

TEST(Codec, LengthPrefixes) {
  Bytes five = write([](Writer& w) { w.string("hello"); });
  EXPECT_EQ(Reader(five).string(5).value(), "hello");
  // The prefix 5 exceeds the maximum 4. A prefix larger than the bytes left also counts as out of
  // range, not as truncated.
  EXPECT_STREQ(Reader(five).string(4).error().message, "length out of range");
  Bytes beyond{0x05, 'a', 'b'};
  EXPECT_STREQ(Reader(beyond).string(10).error().message, "length out of range");
  EXPECT_STREQ(Reader(beyond).bytes(10).error().message, "length out of range");
  EXPECT_STREQ(Reader(beyond).len(10).error().message, "length out of range");
  Bytes bad_utf8{0x02, 0xC3, 0x28};
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  EXPECT_STREQ(Reader(bad_utf8).string(10).error().message, "invalid UTF-8");
  Bytes count{0x03, 1, 2, 3};
  Reader r(count);
  EXPECT_EQ(r.len(3).value(), 3u);
  EXPECT_EQ(r.remaining(), 3u);
  auto view = Reader(five).bytes(5).value();
  // The view starts one byte into the buffer, just past the one-byte length prefix, with no copy.
  EXPECT_EQ(view.data(), five.data() + 1) << "bytes borrow the input";
}

// Errors display with a fixed prefix before their message.
TEST(Codec, DisplayText) { EXPECT_EQ(DecodeError{"truncated"}.display(), "malformed online message: truncated"); }
