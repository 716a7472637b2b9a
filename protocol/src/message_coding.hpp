// The three streams every message's fields are coded over, and the tag
// dispatch of both directions. Included by the message files alone.
//
// Each kind and record has one member template `fields(Stream&)` that names
// its fields in wire order. The same function reads (ReadStream), writes
// (WriteStream) and measures (MeasureStream) the kind, so the wire layout of
// a message is written down once. Writing and measuring never change the
// record: they are handed it through a const_cast, and their operations
// only read the fields they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "message_records.hpp"

namespace tarvo2::protocol::detail {

// What a server sends is bounded only by the bytes that remain: its texts and
// lists come from records it already checked.
inline constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// Reads fields off the front of a reader. The first problem in wire order
// sticks: every later operation reads nothing and leaves its field as it is.
class ReadStream {
 public:
  static constexpr bool reading = true;

  explicit ReadStream(codec::Reader& r) : r_(r) {}

  bool failed() const { return error_ != nullptr; }
  codec::DecodeError error() const { return codec::DecodeError{error_}; }
  // Records `error` unless an earlier problem already stands.
  void fail(const char* error) {
    if (!error_) error_ = error;
  }
  // A range check of a value just read.
  void check(bool ok, const char* error) {
    if (!ok) fail(error);
  }

  void u8(std::uint8_t& v) {
    take(v, [this] { return r_.u8(); });
  }
  void boolean(bool& v) {
    take(v, [this] { return r_.boolean(); });
  }
  void u16(std::uint16_t& v) {
    take(v, [this] { return r_.u16(); });
  }
  void u32(std::uint32_t& v) {
    take(v, [this] { return r_.u32(); });
  }
  void u64(std::uint64_t& v) {
    take(v, [this] { return r_.u64(); });
  }
  void f32(float& v) {
    take(v, [this] { return r_.f32(); });
  }
  void varint32(std::uint32_t& v) {
    take(v, [this] { return r_.varint32(); });
  }

  // A 32-bit quantity carried as a signed varint; `error` names the field.
  void i32(std::int32_t& v, const char* error) {
    std::int64_t wide = 0;
    take(wide, [this] { return r_.signed_varint(); });
    if (failed()) return;
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
      return fail(error);
    v = static_cast<std::int32_t>(wide);
  }

  // A byte that names a slot or player, 0..7.
  void slot(std::uint8_t& v, const char* error) {
    u8(v);
    if (!failed()) check(v <= 7, error);
  }

  // A byte-sized enumeration whose values run from 0 to `last`.
  template <class E>
  void enumeration(E& v, std::uint8_t last, const char* error) {
    std::uint8_t raw = 0;
    u8(raw);
    if (failed()) return;
    if (raw > last) return fail(error);
    v = static_cast<E>(raw);
  }

  void string(std::string& v, std::uint64_t maximum) {
    if (failed()) return;
    auto s = r_.string(maximum);
    if (!s) return fail(s.error().message);
    v = std::move(*s);
  }

  void bytes(codec::Bytes& v, std::uint64_t maximum) {
    if (failed()) return;
    auto b = r_.bytes(maximum);
    if (!b) return fail(b.error().message);
    v.assign(b->begin(), b->end());
  }

  // Bytes shared by reference once read (a skater).
  void shared_bytes(std::shared_ptr<const codec::Bytes>& v, std::uint64_t maximum) {
    codec::Bytes owned;
    bytes(owned, maximum);
    if (!failed()) v = std::make_shared<const codec::Bytes>(std::move(owned));
  }

  // Every byte that remains, with no length prefix (a frame run's payload).
  void rest(codec::Bytes& v) {
    if (failed()) return;
    const codec::ByteView rest = r_.take_rest();
    v.assign(rest.begin(), rest.end());
  }

  // A varint count of at most `maximum` records, each coded by its own
  // `fields`.
  template <class T>
  void list(std::vector<T>& v, std::uint64_t maximum) {
    std::size_t n = count(maximum);
    each(v, n);
  }

  // A one-byte count; a writer writes at most `maximum` records.
  template <class T>
  void short_list(std::vector<T>& v, std::size_t /*maximum*/) {
    std::uint8_t n = 0;
    u8(n);
    each(v, n);
  }

  void u64_list(std::vector<std::uint64_t>& v, std::uint64_t maximum) {
    const std::size_t n = count(maximum);
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n && !failed(); ++i) u64(v.emplace_back());
  }

 private:
  template <class T, class Read>
  void take(T& v, Read read) {
    if (failed()) return;
    auto x = read();
    if (!x) return fail(x.error().message);
    v = static_cast<T>(*x);
  }

  std::size_t count(std::uint64_t maximum) {
    if (failed()) return 0;
    auto n = r_.len(maximum);
    if (!n) {
      fail(n.error().message);
      return 0;
    }
    return *n;
  }

  template <class T>
  void each(std::vector<T>& v, std::size_t n) {
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n && !failed(); ++i) v.emplace_back().fields(*this);
  }

  codec::Reader& r_;
  const char* error_ = nullptr;
};

// Appends fields to a writer. Checks are for readers; a writer writes what
// it is given.
class WriteStream {
 public:
  static constexpr bool reading = false;

  explicit WriteStream(codec::Writer& w) : w_(w) {}

  void check(bool, const char*) {}

  void u8(std::uint8_t v) { w_.u8(v); }
  void boolean(bool v) { w_.boolean(v); }
  void u16(std::uint16_t v) { w_.u16(v); }
  void u32(std::uint32_t v) { w_.u32(v); }
  void u64(std::uint64_t v) { w_.u64(v); }
  void f32(float v) { w_.f32(v); }
  void varint32(std::uint32_t v) { w_.varint(v); }
  void varint(std::uint64_t v) { w_.varint(v); }
  void i32(std::int32_t v, const char*) { w_.signed_varint(v); }
  void slot(std::uint8_t v, const char*) { w_.u8(v); }
  template <class E>
  void enumeration(E v, std::uint8_t, const char*) {
    w_.u8(static_cast<std::uint8_t>(v));
  }
  void string(const std::string& v, std::uint64_t) { w_.string(v); }
  void bytes(codec::ByteView v, std::uint64_t) { w_.bytes(v); }
  void shared_bytes(const std::shared_ptr<const codec::Bytes>& v, std::uint64_t) {
    if (v)
      w_.bytes(*v);
    else
      w_.varint(0);  // null encodes as empty
  }
  void rest(codec::ByteView v) { w_.raw(v); }

  template <class T>
  void list(const std::vector<T>& v, std::uint64_t) {
    w_.varint(v.size());
    for (const T& e : v) const_cast<T&>(e).fields(*this);
  }
  template <class T>
  void short_list(const std::vector<T>& v, std::size_t maximum) {
    const std::size_t n = std::min(v.size(), maximum);
    w_.u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) const_cast<T&>(v[i]).fields(*this);
  }
  void u64_list(const std::vector<std::uint64_t>& v, std::uint64_t) {
    w_.varint(v.size());
    for (auto x : v) w_.u64(x);
  }

 private:
  codec::Writer& w_;
};

// Counts the bytes a WriteStream would append, so that a fresh buffer is
// allocated once at its final size.
class MeasureStream {
 public:
  static constexpr bool reading = false;

  std::size_t size() const { return size_; }

  void check(bool, const char*) {}

  void u8(std::uint8_t) { size_ += 1; }
  void boolean(bool) { size_ += 1; }
  void u16(std::uint16_t) { size_ += 2; }
  void u32(std::uint32_t) { size_ += 4; }
  void u64(std::uint64_t) { size_ += 8; }
  void f32(float) { size_ += 4; }
  void varint32(std::uint32_t v) { varint(v); }
  void varint(std::uint64_t v) {
    do {
      ++size_;
      v >>= 7;
    } while (v != 0);
  }
  void i32(std::int32_t v, const char*) { varint(codec::zigzag(v)); }
  void slot(std::uint8_t, const char*) { size_ += 1; }
  template <class E>
  void enumeration(E, std::uint8_t, const char*) {
    size_ += 1;
  }
  void string(const std::string& v, std::uint64_t) { sized(v.size()); }
  void bytes(codec::ByteView v, std::uint64_t) { sized(v.size()); }
  void shared_bytes(const std::shared_ptr<const codec::Bytes>& v, std::uint64_t) { sized(v ? v->size() : 0); }
  void rest(codec::ByteView v) { size_ += v.size(); }

  template <class T>
  void list(const std::vector<T>& v, std::uint64_t) {
    varint(v.size());
    for (const T& e : v) const_cast<T&>(e).fields(*this);
  }
  template <class T>
  void short_list(const std::vector<T>& v, std::size_t maximum) {
    const std::size_t n = std::min(v.size(), maximum);
    size_ += 1;
    for (std::size_t i = 0; i < n; ++i) const_cast<T&>(v[i]).fields(*this);
  }
  void u64_list(const std::vector<std::uint64_t>& v, std::uint64_t) {
    varint(v.size());
    size_ += 8 * v.size();
  }

 private:
  void sized(std::size_t n) {
    varint(n);
    size_ += n;
  }

  std::size_t size_ = 0;
};

// Codes the fields of a record that is only read from here.
template <class T>
void write_fields(codec::Writer& w, const T& m) {
  WriteStream s(w);
  const_cast<T&>(m).fields(s);
}

template <class T>
std::size_t measure_fields(const T& m) {
  MeasureStream s;
  const_cast<T&>(m).fields(s);
  return s.size();
}

template <class T>
codec::Result<T> read_fields(codec::Reader& r) {
  T m;
  ReadStream s(r);
  m.fields(s);
  if (s.failed()) return std::unexpected(s.error());
  return m;
}

// ---------------------------------------------------------------------------
// Tag dispatch
// ---------------------------------------------------------------------------
//
// A kind without fields is its tag alone; every other kind is coded by its
// `fields`.

template <class Body>
using BodyReader = codec::Result<Body> (*)(codec::Reader&);

template <class Body, std::size_t I>
codec::Result<Body> read_alternative(codec::Reader& r) {
  using T = std::variant_alternative_t<I, Body>;
  if constexpr (std::is_empty_v<T>) {
    return Body(std::in_place_index<I>);
  } else {
    auto m = read_fields<T>(r);
    if (!m) return std::unexpected(m.error());
    return Body(std::in_place_index<I>, std::move(*m));
  }
}

template <class Body, std::size_t... I>
constexpr std::array<BodyReader<Body>, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<Body, I>...};
}

// Decodes a tag and its body; `unknown` is the text of a tag out of range and
// `open_ended` the tag whose last field runs to the end of the payload.
template <class Body>
codec::Result<Body> decode_body(codec::ByteView payload, const char* unknown, std::size_t open_ended) {
  static constexpr auto readers = make_readers<Body>(std::make_index_sequence<std::variant_size_v<Body>>{});
  codec::Reader r(payload);
  auto tag = r.u8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag >= readers.size()) return codec::fail(unknown);
  auto body = readers[*tag](r);
  if (!body) return std::unexpected(body.error());
  if (*tag != open_ended && r.remaining() != 0) return codec::fail(errors::trailing_bytes);
  return body;
}

template <class Body>
void encode_body(codec::Writer& w, const Body& body) {
  w.u8(static_cast<std::uint8_t>(body.index()));
  std::visit(
      [&w](const auto& m) {
        if constexpr (!std::is_empty_v<std::remove_cvref_t<decltype(m)>>) write_fields(w, m);
      },
      body);
}

// Encodes into a buffer allocated once at the message's exact size.
template <class Body>
codec::Bytes encode_fresh(const Body& body) {
  const std::size_t size = std::visit(
      [](const auto& m) -> std::size_t {
        if constexpr (std::is_empty_v<std::remove_cvref_t<decltype(m)>>)
          return 1;
        else
          return 1 + measure_fields(m);
      },
      body);
  codec::Bytes buffer;
  buffer.reserve(size);
  codec::Writer w(std::move(buffer));
  encode_body(w, body);
  return std::move(w).into_bytes();
}

}  // namespace tarvo2::protocol::detail
