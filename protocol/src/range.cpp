#include "range.hpp"


namespace tarvo2::range {

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

void RangeEncoder::shift_low() {
  if ((low_ >> 24) == 0xFF) {
    // The top byte may still become 0x00 through a carry: defer it.
    ++pending_;
    low_ = (low_ << 8) & 0xFFFFFFFFu;
    return;
  }
  const auto carry = static_cast<std::uint8_t>(low_ >> 32);
  if (started_) output_.push_back(static_cast<std::uint8_t>(cache_ + carry));
  started_ = true;
  const std::uint8_t deferred = carry ? 0x00 : 0xFF;
  for (; pending_ > 0; --pending_) output_.push_back(deferred);
  cache_ = static_cast<std::uint8_t>(low_ >> 24);
  low_ = (low_ << 8) & 0xFFFFFFFFu;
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
  while (!output_.empty() && output_.back() == 0) output_.pop_back();
}

}  // namespace tarvo2::range
