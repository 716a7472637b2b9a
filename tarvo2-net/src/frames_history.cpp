// The per-sender frame history, its acknowledgement, and the receivers'
// acknowledgement states with the baseline choice built on them.

#include "frames.hpp"

namespace tarvo2::frames {

bool FrameRing::insert(QuantFrame frame) {
  if (holds(frame.tick)) return false;
  // After the newest held frame that is earlier than the new one; at the
  // oldest end when none is.
  std::size_t i = ticks_.size();
  while (i > 0 && !tick_before(ticks_[i - 1], frame.tick)) --i;
  const auto at = static_cast<std::ptrdiff_t>(i);
  ticks_.insert(ticks_.begin() + at, frame.tick);
  frames_.insert(frames_.begin() + at, std::move(frame));
  while (frames_.size() > limits::ring) {
    frames_.pop_front();
    ticks_.erase(ticks_.begin());
  }
  return true;
}

const QuantFrame* FrameRing::find(std::uint32_t tick) const {
  // Ticks are unique, so the position of the match is the sum of (i + 1)
  // over the matching entries: a loop without an early exit, which the
  // compiler turns into a few vector compares. Most lookups (every new run's
  // repeat check, for one) find nothing and would walk all 64 anyway.
  std::uint32_t at = 0;
  const std::uint32_t* t = ticks_.data();
  const auto n = static_cast<std::uint32_t>(ticks_.size());
  for (std::uint32_t i = 0; i < n; ++i) at += t[i] == tick ? i + 1 : 0;
  return at == 0 ? nullptr : &frames_[at - 1];
}

Received FrameReceiver::decode(const RunView& run) {
  Received result;
  decode(run, result);
  return result;
}

void FrameReceiver::decode(const RunView& run, Received& out) {
  out.kind = Received::Kind::Ignored;
  out.error = nullptr;
  out.frames.clear();
  out.recoded = false;
  if (ring_.holds(run.first_tick)) return;  // a repeat
  Baselines baselines{};
  for (std::size_t i = 0; i < baselines.size(); ++i) {
    if (!run.baselines[i]) continue;
    baselines[i] = ring_.find(*run.baselines[i]);
    if (!baselines[i]) return;  // coded against a frame not held
  }
  const auto recoded = decode_recode_into(run, baselines, out.frames, out.payload);
  if (!recoded) {
    out.kind = Received::Kind::Failed;
    out.error = recoded.error();
    out.frames.clear();
    return;
  }
  out.recoded = *recoded;
  for (const QuantFrame& frame : out.frames) ring_.insert(frame);
  out.kind = Received::Kind::Decoded;
}

std::optional<Ack> FrameReceiver::ack() const {
  if (ring_.empty()) return std::nullopt;
  Ack ack{ring_.newest().tick, 0};
  for (const std::uint32_t tick : ring_.ticks()) {
    const std::uint32_t k = ack.latest - tick - 1;
    if (k < 32) ack.mask |= std::uint32_t{1} << k;
  }
  return ack;
}

bool Ack::acknowledges(std::uint32_t tick) const {
  if (tick == latest) return true;
  const std::uint32_t d = latest - tick;
  return d >= 1 && d <= 32 && ((mask >> (d - 1)) & 1u) != 0;
}

void AckState::merge(std::uint32_t latest, std::uint32_t mask) {
  if (!ack_) {
    ack_ = Ack{latest, mask};
    return;
  }
  Ack& a = *ack_;
  const std::int32_t d = tick_difference(a.latest, latest);
  if (d == 0) {
    a.mask |= mask;
  } else if (d < 0 && d != INT32_MIN) {
    // Newer: the window moves up and the old latest becomes bit s - 1.
    const std::uint32_t s = latest - a.latest;
    a.mask = s <= 31 ? (a.mask << s) | (std::uint32_t{1} << (s - 1)) | mask : mask;
    a.latest = latest;
  } else if (d >= 1 && d <= 32) {
    // Older but inside the window.
    a.mask |= std::uint32_t{1} << (d - 1);
    if (d < 32) a.mask |= mask << d;
  }
  // Anything further behind is ignored.
}

Baselines AckState::baselines(const AckState* state, const FrameRing& ring, std::uint32_t first_tick) {
  Baselines b{};
  if (!state || !state->ack_) return b;
  const std::vector<std::uint32_t>& ticks = ring.ticks();
  for (std::size_t i = ticks.size(); i-- > 0;) {
    if (!tick_before(ticks[i], first_tick) || !state->acknowledges(ticks[i])) continue;
    const QuantFrame& f = ring.at(i);
    // At least 2 ticks between the frame baselines and 8 between the sample
    // baselines keep the extrapolation from dividing by a very short span.
    if (!b[0]) {
      b[0] = &f;
    } else if (!b[1] && tick_difference(b[0]->tick, f.tick) >= 2) {
      b[1] = &f;
    }
    if (f.sample) {
      if (!b[2]) {
        b[2] = &f;
      } else if (!b[3] && tick_difference(b[2]->tick, f.tick) >= 8) {
        b[3] = &f;
      }
    }
    if (b[1] && b[3]) break;
  }
  return b;
}

}  // namespace tarvo2::frames
