/*
 * Draws 64-bit values from the system source and takes one xorshift step on the stored state only
 * when that source fails.
 */
#include "random.hpp"

#include <array>

#include "crypto.hpp"
#include "little_endian.hpp"

namespace tarvo2::core {

namespace {

bool system_u64(std::uint64_t& out) {
  std::array<std::uint8_t, 8> bytes{};
  if (!protocol::crypto::random_bytes(bytes)) return false;
  // Reading the bytes little-endian fixes the value regardless of host byte order.
  out = text::read_le<std::uint64_t>(bytes, 0);
  return true;
}

}  // namespace

std::uint64_t Random::step(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::uint32_t Random::next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

std::uint64_t Random::next_u64() {
  std::uint64_t v = 0;
  if (system_u64(v)) return v;
  state = step(state);
  return state;
}

}  // namespace tarvo2::core
