#include "range.hpp"

#include <algorithm>

namespace tarvo2::protocol::range {

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

void RangeEncoder::carry() {
  // The carry cannot run past the first byte: the coded value stays below
  // the initial interval's end. Should it, it would only have raised the
  // classic scheme's leading zero byte, which is never written.
  for (std::uint8_t* p = next_; p != output_.data();) {
    --p;
    if (++*p != 0) break;
  }
  low_ &= 0xFFFFFFFFu;
}

void RangeEncoder::grow() {
  const std::size_t used = static_cast<std::size_t>(next_ - output_.data());
  output_.resize(std::max<std::size_t>(64, 2 * output_.size()));
  next_ = output_.data() + used;
  end_ = output_.data() + output_.size();
}

// (A value of 0, never passed, takes the inline path and is coded like 1.)
void RangeEncoder::magnitude_above_one(Integer& m, std::uint64_t v) {
  const unsigned l = static_cast<unsigned>(std::bit_width(v)) - 1;
  for (unsigned i = 1; i < l; ++i) bit(m.length[detail::entry(i)], true);
  if (l < detail::max_prefix) bit(m.length[detail::entry(l)], false);
  bit(m.top[detail::entry(l)], ((v >> (l - 1)) & 1u) != 0);
  direct(v, l - 1);
}

void RangeEncoder::finish() {
  // Within [low, low + range) take the value with the most trailing zero
  // bits, so that as many final bytes as possible are zero and can be
  // dropped.
  const std::uint64_t limit = low_ + range_;
  for (unsigned k = 40;; --k) {
    const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
    const std::uint64_t x = (low_ + mask) & ~mask;
    if (x < limit) {
      low_ = x;
      break;
    }
  }
  for (int i = 0; i < 5; ++i) shift_low();
  std::size_t size = static_cast<std::size_t>(next_ - output_.data());
  while (size > 0 && output_[size - 1] == 0) --size;
  output_.resize(size);
  next_ = end_ = output_.data() + size;
}

}  // namespace tarvo2::protocol::range
