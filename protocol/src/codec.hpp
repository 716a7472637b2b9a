// Binary field codec: every field of every datagram and game message.
//
// Writer appends fields to an owned buffer; Reader takes fields off the front
// of a borrowed byte view. Fixed-width integers are little-endian; varints are
// unsigned LEB128; signed varints are ZigZag-mapped first. Reads check every
// length against the caller's maximum and against the bytes that remain
// before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2::protocol::codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A decoding failure: one fixed static text. Nothing in it points into the
// input.
struct DecodeError {
  const char* message;

  // "malformed online message: {message}"
  std::string display() const;
  // The bare text, for test and tool output.
  friend std::ostream& operator<<(std::ostream& out, const DecodeError& e);
  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return std::string_view(a.message) == std::string_view(b.message);
  }
};

template <class T>
using Result = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> fail(const char* message) { return std::unexpected(DecodeError{message}); }

namespace errors {
inline constexpr const char* truncated = "truncated";
inline constexpr const char* length_overflow = "length overflow";
inline constexpr const char* varint_too_long = "varint too long";
inline constexpr const char* varint_exceeds_32 = "varint exceeds 32 bits";
inline constexpr const char* length_out_of_range = "length out of range";
inline constexpr const char* invalid_boolean = "invalid boolean";
inline constexpr const char* invalid_utf8 = "invalid UTF-8";
}  // namespace errors

std::uint64_t zigzag(std::int64_t v);
std::int64_t unzigzag(std::uint64_t v);

class Writer {
 public:
  Writer() = default;
  // Reuses the storage of a spent buffer; its contents are cleared.
  explicit Writer(Bytes reuse) : buf_(std::move(reuse)) { buf_.clear(); }

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void f32(float v);
  void varint(std::uint64_t v);
  void signed_varint(std::int64_t v) { varint(zigzag(v)); }
  void bytes(ByteView v);
  void string(std::string_view v);
  // Appends raw bytes with no length prefix.
  void raw(ByteView v) { buf_.insert(buf_.end(), v.begin(), v.end()); }

  std::size_t size() const { return buf_.size(); }
  const Bytes& view() const { return buf_; }
  Bytes into_bytes() && { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Reader {
 public:
  explicit Reader(ByteView input) : in_(input) {}

  Result<std::uint8_t> u8();
  Result<bool> boolean();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::int16_t> i16();
  Result<std::int32_t> i32();
  Result<float> f32();
  Result<std::uint64_t> varint();
  Result<std::uint32_t> varint32();
  Result<std::int64_t> signed_varint();
  // An element count: at most `maximum` and at most the bytes remaining.
  // Does not advance past the count itself.
  Result<std::size_t> len(std::uint64_t maximum);
  // A length-prefixed view into the input.
  Result<ByteView> bytes(std::uint64_t maximum);
  // A length-prefixed UTF-8 text; the maximum counts bytes.
  Result<std::string> string(std::uint64_t maximum);

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  ByteView rest() const { return in_.subspan(pos_); }
  // Consumes the rest of the input.
  ByteView take_rest() {
    ByteView r = rest();
    pos_ = in_.size();
    return r;
  }

 private:
  Result<ByteView> fixed(std::size_t width);

  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace tarvo2::protocol::codec
