// Little-endian integers in byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo2::text {

// The unsigned integer of sizeof(T) bytes at `at`, least significant first.
// The caller checks that the bytes are there.
template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
  return value;
}

// Writes the sizeof(T) bytes of `value`, least significant first, at `out`.
template <class T>
void write_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Appends the sizeof(T) bytes of `value`, least significant first.
template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace tarvo2::text
