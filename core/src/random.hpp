// The core's random numbers, and free ids for connections and games.
#pragma once

#include <cstdint>

namespace tarvo2::core {

// Random numbers for seeds, challenge numbers and user ids: the system random
// source first, a seeded 64-bit xorshift when that source fails. The state
// changes only on the fallback path.
class Random {
 public:
  // A zero seed would keep xorshift at zero for ever; it is replaced.
  explicit Random(std::uint64_t seed) : state(seed != 0 ? seed : 0x5EED) {}

  // The upper 32 bits of 8 system random bytes read little-endian, or of the
  // next xorshift state.
  std::uint32_t next_u32();
  // 8 system random bytes read little-endian, or the next xorshift state.
  std::uint64_t next_u64();
  // One xorshift step: x ^= x << 13, x ^= x >> 7, x ^= x << 17.
  static std::uint64_t step(std::uint64_t x);

  std::uint64_t state;
};

// A free id: starting at `counter`, skips 0 and every id for which `in_use`
// answers true, counting upward with wrap-around; `counter` becomes the id
// + 1. The caller guarantees a free id exists (at most 512 connections, and
// every game has a member).
template <class InUse>
std::uint32_t next_id(std::uint32_t& counter, InUse&& in_use) {
  std::uint32_t i = counter;
  while (i == 0 || in_use(i)) ++i;
  counter = i + 1;
  return i;
}

}  // namespace tarvo2::core
