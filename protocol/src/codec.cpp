/*
 * Writer appends little-endian fixed-width integers, LEB128 varints and length-prefixed byte
 * strings to its buffer, and Reader takes the same fields back off the front of its input by
 * advancing pos_. Every Reader method goes through fixed or varint, which check bounds before
 * reading a byte. A bad input therefore yields a DecodeError rather than a read past the end.
 */
#include "codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <ostream>

#include "utf8.hpp"

namespace tarvo2::protocol::codec {

std::string DecodeError::display() const { return std::string("malformed online message: ") + message; }

// Small magnitudes get small codes: 0→0, -1→1, 1→2, -2→3. v >> 63 is all ones for a negative v, so
// -1 gives 0x…FE ^ 0x…FF = 1.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::ostream& operator<<(std::ostream& out, const DecodeError& e) { return out << e.message; }

// ~(v & 1) + 1 is 0 for even v and all ones for odd v, so v = 3 gives 1 ^ ~0 = -2.
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

void Writer::u16(std::uint16_t v) {
  buf_.push_back(static_cast<std::uint8_t>(v));
  buf_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last: 300
// (0x12C) becomes 0xAC 0x02. A 64-bit value takes at most 10 bytes.
void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::bytes(ByteView v) {
  varint(v.size());
  raw(v);
}

void Writer::string(std::string_view v) { bytes(ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size())); }

// The first test catches pos_ + width wrapping. pos_ moves only after both tests pass, so a failed
// read leaves the position unchanged.
Result<ByteView> Reader::fixed(std::size_t width) {
  if (pos_ > std::numeric_limits<std::size_t>::max() - width) return fail(errors::length_overflow);
  if (remaining() < width) return fail(errors::truncated);
  ByteView v = in_.subspan(pos_, width);
  pos_ += width;
  return v;
}

namespace {
// Low byte first. The cast to a signed T wraps, so bytes FF FF read as i16 -1.
template <class T>
T little(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(b[i]) << (8 * i);
  return static_cast<T>(v);
}
}  // namespace

template <class T, class F>
Result<T> map(Result<ByteView> r, F f) {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}

Result<std::uint8_t> Reader::u8() {
  return map<std::uint8_t>(fixed(1), [](ByteView b) { return b[0]; });
}

Result<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return fail(errors::invalid_boolean);
  return *b == 1;
}

Result<std::uint16_t> Reader::u16() { return map<std::uint16_t>(fixed(2), little<std::uint16_t>); }
Result<std::uint32_t> Reader::u32() { return map<std::uint32_t>(fixed(4), little<std::uint32_t>); }
Result<std::uint64_t> Reader::u64() { return map<std::uint64_t>(fixed(8), little<std::uint64_t>); }
Result<std::int16_t> Reader::i16() { return map<std::int16_t>(fixed(2), little<std::int16_t>); }
Result<std::int32_t> Reader::i32() { return map<std::int32_t>(fixed(4), little<std::int32_t>); }
Result<float> Reader::f32() {
  return map<float>(fixed(4), [](ByteView b) { return std::bit_cast<float>(little<std::uint32_t>(b)); });
}

Result<std::uint64_t> Reader::varint() {
  std::uint64_t value = 0;
  // Nine bytes carry 63 bits. A tenth byte may supply only bit 63, taken from its lowest bit, and
  // must not ask for an eleventh.
  for (unsigned i = 0; i < 10; ++i) {
    if (pos_ == std::numeric_limits<std::size_t>::max()) return fail(errors::length_overflow);
    if (pos_ >= in_.size()) return fail(errors::truncated);
    std::uint8_t b = in_[pos_++];
    if (i < 9) {
      value |= std::uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return value;
    } else {
      if (b & 0x80) return fail(errors::varint_too_long);
      value |= std::uint64_t(b & 1) << 63;
    }
  }
  return value;
}

Result<std::uint32_t> Reader::varint32() {
  auto v = varint();
  if (!v) return std::unexpected(v.error());
  if (*v > 0xFFFFFFFFu) return fail(errors::varint_exceeds_32);
  return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> Reader::signed_varint() {
  auto v = varint();
  if (!v) return std::unexpected(v.error());
  return unzigzag(*v);
}

Result<std::size_t> Reader::len(std::uint64_t maximum) {
  auto n = varint();
  if (!n) return std::unexpected(n.error());
  // A count is refused when it exceeds the bytes left. This keeps a caller that reserves space by
  // the count from reserving more elements than there are input bytes.
  if (*n > maximum || *n > remaining()) return fail(errors::length_out_of_range);
  return static_cast<std::size_t>(*n);
}

Result<ByteView> Reader::bytes(std::uint64_t maximum) {
  auto n = varint();
  if (!n) return std::unexpected(n.error());
  if (*n > maximum) return fail(errors::length_out_of_range);
  if (*n > remaining()) return fail(errors::length_out_of_range);
  return fixed(static_cast<std::size_t>(*n));
}

Result<std::string> Reader::string(std::uint64_t maximum) {
  auto b = bytes(maximum);
  if (!b) return std::unexpected(b.error());
  std::string text(reinterpret_cast<const char*>(b->data()), b->size());
  // Validation happens after the copy, so on failure the reader has already moved past the
  // string's bytes.
  if (!text::valid_utf8(text)) return fail(errors::invalid_utf8);
  return text;
}

}  // namespace tarvo2::protocol::codec
