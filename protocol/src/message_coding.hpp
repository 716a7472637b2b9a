// The reading helpers and the tag dispatch that the message files of both
// directions and their shared records are written with. Included by those
// files alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "message_records.hpp"

// Reads one field into `target`, returning the error from the enclosing
// function when the read fails.
#define TARVO2_READ(target, expr)                               \
  do {                                                          \
    auto tarvo2_read_ = (expr);                                 \
    if (!tarvo2_read_) return std::unexpected(tarvo2_read_.error()); \
    target = std::move(*tarvo2_read_);                          \
  } while (0)

namespace tarvo2::protocol::detail {

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

// A 32-bit quantity carried as a signed varint; `error` names the field.
inline codec::Result<std::int32_t> read_i32(codec::Reader& r, const char* error) {
  auto v = r.signed_varint();
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return codec::fail(error);
  return static_cast<std::int32_t>(*v);
}

// A byte that names a slot or player, 0..7.
inline codec::Result<std::uint8_t> read_slot(codec::Reader& r, const char* error) {
  auto v = r.u8();
  if (!v) return std::unexpected(v.error());
  if (*v > 7) return codec::fail(error);
  return *v;
}

inline codec::Result<codec::Bytes> read_owned_bytes(codec::Reader& r, std::uint64_t maximum) {
  auto v = r.bytes(maximum);
  if (!v) return std::unexpected(v.error());
  return codec::Bytes(v->begin(), v->end());
}

inline codec::Result<std::vector<std::uint64_t>> read_u64_list(codec::Reader& r,
                                                               std::uint64_t maximum) {
  auto n = r.len(maximum);
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint64_t> out;
  out.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    auto v = r.u64();
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

inline void write_u64_list(codec::Writer& w, const std::vector<std::uint64_t>& list) {
  w.varint(list.size());
  for (auto v : list) w.u64(v);
}

// ---------------------------------------------------------------------------
// Tag dispatch
// ---------------------------------------------------------------------------
//
// A direction hands its kind coders to the dispatch as one type `Kinds`
// with three static member templates, called for every kind that has
// fields (a kind without fields is its tag alone):
//   Result<T> read<T>(Reader&)          the fields after the tag
//   void write<T>(Writer&, const T&)    the same, written
//   std::size_t capacity<T>(const T&)   a buffer size that holds the whole
//                                       encoded message in most cases, so
//                                       that a fresh buffer is allocated
//                                       once rather than grown

// Names a kind to an overload set of readers that differ only in what they
// return.
template <class T>
using Kind = std::type_identity<T>;

// The capacity of a kind with no better estimate.
template <class T>
std::size_t size_hint(const T&) {
  return 128;
}

template <class Body>
using BodyReader = codec::Result<Body> (*)(codec::Reader&);

template <class Body, class Kinds, std::size_t I>
codec::Result<Body> read_alternative(codec::Reader& r) {
  using T = std::variant_alternative_t<I, Body>;
  if constexpr (std::is_empty_v<T>) {
    return Body(std::in_place_index<I>);  // a kind with no fields
  } else {
    auto m = Kinds::template read<T>(r);
    if (!m) return std::unexpected(m.error());
    return Body(std::in_place_index<I>, std::move(*m));
  }
}

template <class Body, class Kinds, std::size_t... I>
constexpr std::array<BodyReader<Body>, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<Body, Kinds, I>...};
}

// Decodes a tag and its body; `unknown` is the text of a tag out of range and
// `open_ended` the tag whose last field runs to the end of the payload.
template <class Body, class Kinds>
codec::Result<Body> decode_body(codec::ByteView payload, const char* unknown, std::size_t open_ended) {
  static constexpr auto readers =
      make_readers<Body, Kinds>(std::make_index_sequence<std::variant_size_v<Body>>{});
  codec::Reader r(payload);
  auto tag = r.u8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag >= readers.size()) return codec::fail(unknown);
  auto body = readers[*tag](r);
  if (!body) return std::unexpected(body.error());
  if (*tag != open_ended && r.remaining() != 0) return codec::fail(errors::trailing_bytes);
  return body;
}

template <class Kinds, class Body>
void encode_body(codec::Writer& w, const Body& body) {
  w.u8(static_cast<std::uint8_t>(body.index()));
  std::visit(
      [&w](const auto& m) {
        if constexpr (!std::is_empty_v<std::remove_cvref_t<decltype(m)>>) Kinds::write(w, m);
      },
      body);
}

template <class Kinds, class Body>
codec::Bytes encode_fresh(const Body& body) {
  codec::Bytes buffer;
  buffer.reserve(std::visit([](const auto& m) { return Kinds::capacity(m); }, body));
  codec::Writer w(std::move(buffer));
  encode_body<Kinds>(w, body);
  return std::move(w).into_bytes();
}

}  // namespace tarvo2::protocol::detail
