// The per-sender frame history, its acknowledgement, and the receivers'
// acknowledgement states with the baseline choice built on them.

#include <algorithm>

#include "frame_history.hpp"

namespace tarvo2::protocol::frames {

std::size_t coded_values(const QuantFrame& frame) {
  std::size_t n = 4 + 3 + 1 + 12 + frame.words.size() + frame.word_list.size();
  if (const Sample* s = frame.sample.get())
    n += s->joints.size() * 12 + s->quad.size() + s->values.size() + s->camera.size();
  return n;
}

namespace {

// A frame's sample counted whole, as allocated.
std::size_t sample_bytes(const QuantFrame& frame) {
  const Sample* s = frame.sample.get();
  if (!s) return 0;
  return sizeof(Sample) + s->joints.capacity() * sizeof(Joint) +
         (s->values.capacity() + s->camera.capacity()) * sizeof(std::int32_t);
}

// The bytes a copy of the frame holds once in the ring: its lists at their
// length (the frame may be scratch storage with room to spare) and its
// shared sample.
std::size_t held_bytes(const QuantFrame& frame) {
  return sizeof(QuantFrame) + (frame.words.size() + frame.word_list.size()) * sizeof(std::uint32_t) +
         sample_bytes(frame);
}

}  // namespace

std::size_t frame_bytes(const QuantFrame& frame) {
  return sizeof(QuantFrame) + (frame.words.capacity() + frame.word_list.capacity()) * sizeof(std::uint32_t) +
         sample_bytes(frame);
}

std::size_t FrameRing::bytes_near(std::uint32_t tick, std::uint32_t span) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    const std::uint32_t d = this->tick(i) - tick;
    if (d <= span || -d <= span) n += frame_bytes(at(i));
  }
  return n;
}

bool FrameRing::insert(const QuantFrame& frame) {
  if (holds(frame.tick)) return false;
  // After the newest held frame that is earlier than the new one; at the
  // oldest end when none is.
  const std::size_t n = size();
  std::size_t i = n;
  while (i > 0 && !tick_before(tick(i - 1), frame.tick)) --i;
  std::size_t newest = 0;
  if (n < limits::ring) {
    // Growing: slots are taken in order until all are.
    if (slots_.capacity() == 0) slots_.reserve(limits::ring);
    slots_.push_back(frame);
    bytes_ += frame_bytes(slots_.back());
    newest = n;
  } else {
    // Full: the oldest goes. A frame older than all of them goes at once.
    if (i == 0) return true;
    bytes_ -= frame_bytes(slots_[head_]);
    slots_[head_] = frame;
    bytes_ += frame_bytes(slots_[head_]);
    head_ = head_ + 1 == n ? 0 : head_ + 1;
    newest = n - 1;
    --i;  // the frames before it moved down by one
  }
  const std::size_t s = slot(newest);
  ticks_[s] = frame.tick;
  samples_[s] = frame.sample != nullptr;
  sink(newest, i);
  // Slots keep their list storage from frame to frame, so the bytes count
  // what is allocated, not what is used.
  while (bytes_ > limits::ring_bytes && size() > 1) drop_oldest();
  return true;
}

void FrameRing::drop_oldest() {
  const std::size_t n = size();
  if (head_ != 0) {  // put the slots in age order first
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    std::rotate(ticks_.begin(), ticks_.begin() + static_cast<std::ptrdiff_t>(head_),
                ticks_.begin() + static_cast<std::ptrdiff_t>(n));
    std::rotate(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_),
                samples_.begin() + static_cast<std::ptrdiff_t>(n));
    head_ = 0;
  }
  bytes_ -= frame_bytes(slots_.front());
  slots_.erase(slots_.begin());
  std::move(ticks_.begin() + 1, ticks_.begin() + static_cast<std::ptrdiff_t>(n), ticks_.begin());
  std::move(samples_.begin() + 1, samples_.begin() + static_cast<std::ptrdiff_t>(n), samples_.begin());
}

void FrameRing::sink(std::size_t from, std::size_t to) {
  for (std::size_t k = from; k > to; --k) {
    const std::size_t a = slot(k);
    const std::size_t b = slot(k - 1);
    std::swap(slots_[a], slots_[b]);
    std::swap(ticks_[a], ticks_[b]);
    std::swap(samples_[a], samples_[b]);
  }
}

const QuantFrame* FrameRing::find(std::uint32_t tick) const {
  // Ticks are unique, so the slot of the match is the sum of (s + 1) over
  // the matching entries: a loop without an early exit, which the compiler
  // turns into a few vector compares. Most lookups (every new run's repeat
  // check, for one) find nothing and would walk all 64 anyway.
  std::uint32_t at = 0;
  const std::uint32_t* t = ticks_.data();
  const auto n = static_cast<std::uint32_t>(slots_.size());
  for (std::uint32_t s = 0; s < n; ++s) at += t[s] == tick ? s + 1 : 0;
  return at == 0 ? nullptr : &slots_[at - 1];
}

Received FrameReceiver::decode(const RunView& run) {
  Received result;
  decode(run, result);
  return result;
}

void FrameReceiver::decode(const RunView& run, Received& out) {
  out.kind = Received::Kind::Ignored;
  out.error = nullptr;
  out.recoded = false;
  // The frames of the previous run are decoded over, reusing their storage.
  if (ring_.holds(run.first_tick)) {  // a repeat
    out.frames.clear();
    return;
  }
  Baselines baselines{};
  for (std::size_t i = 0; i < baselines.size(); ++i) {
    if (!run.baselines[i]) continue;
    baselines[i] = ring_.find(*run.baselines[i]);
    if (!baselines[i]) {  // coded against a frame not held
      out.frames.clear();
      return;
    }
  }
  const auto recoded = decode_recode_into(run, baselines, out.frames, out.payload);
  if (!recoded) {
    out.kind = Received::Kind::Failed;
    out.error = recoded.error().message;
    out.frames.clear();
    return;
  }
  out.recoded = *recoded;
  note_named(run);
  hold(out.frames);
  out.kind = Received::Kind::Decoded;
}

void FrameReceiver::note_named(const RunView& run) {
  for (const std::optional<std::uint32_t>& tick : run.baselines)
    if (tick && (!named_ || tick_before(*named_, *tick))) named_ = *tick;
}

bool FrameReceiver::may_be_named(std::uint32_t tick) const {
  return !named_ || !tick_before(tick, *named_ - limits::ack_window);
}

void FrameReceiver::hold(const std::vector<QuantFrame>& frames) {
  std::size_t adding = 0;
  for (const QuantFrame& frame : frames) adding += held_bytes(frame);
  if (ring_.bytes() + adding <= limits::ring_window_bytes) {
    // Far from every bound (realistic frames always are): all of them, in
    // run order.
    for (const QuantFrame& frame : frames) ring_.insert(frame);
    return;
  }
  // The newest first: receivers acknowledge the newest frame of each run
  // they get, and only acknowledgements of held frames count.
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    const std::size_t bytes = held_bytes(*f);
    if (ring_.holds(f->tick)) continue;
    if (ring_.bytes_near(f->tick, limits::ack_window) + bytes > limits::ring_window_bytes) continue;
    if (!make_room(bytes)) continue;
    ring_.insert(*f);
  }
}

bool FrameReceiver::make_room(std::size_t bytes) {
  while (ring_.bytes() + bytes > limits::ring_bytes && !ring_.empty() && !may_be_named(ring_.tick(0)))
    ring_.drop_oldest();
  return ring_.bytes() + bytes <= limits::ring_bytes;
}

std::optional<Ack> FrameReceiver::ack() const {
  if (ring_.empty()) return std::nullopt;
  Ack ack{ring_.newest().tick, 0};
  for (const std::uint32_t tick : ring_.held_ticks()) {
    const std::uint32_t k = ack.latest - tick - 1;
    ack.mask |= k < limits::ack_window ? std::uint32_t{1} << k : 0;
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

Baselines AckState::baselines(const AckState* state, const FrameRing& ring, std::uint32_t first_tick,
                              BaselineTicks* ticks) {
  Baselines b{};
  BaselineTicks t{};
  if (ticks) *ticks = t;
  if (!state || !state->ack_) return b;
  // Only the ticks and sample flags are scanned; a frame is touched once
  // chosen.
  std::uint32_t newest = 0;
  std::uint32_t newest_sample = 0;
  for (std::size_t i = ring.size(); i-- > 0;) {
    const std::uint32_t tick = ring.tick(i);
    if (!tick_before(tick, first_tick) || !state->acknowledges(tick)) continue;
    // At least 2 ticks between the frame baselines and 8 between the sample
    // baselines keep the extrapolation from dividing by a very short span.
    if (!b[0]) {
      b[0] = &ring.at(i);
      t[0] = newest = tick;
    } else if (!b[1] && tick_difference(newest, tick) >= 2) {
      b[1] = &ring.at(i);
      t[1] = tick;
    }
    if (ring.has_sample(i)) {
      if (!b[2]) {
        b[2] = &ring.at(i);
        t[2] = newest_sample = tick;
      } else if (!b[3] && tick_difference(newest_sample, tick) >= 8) {
        b[3] = &ring.at(i);
        t[3] = tick;
      }
    }
    if (b[1] && b[3]) break;
  }
  if (ticks) *ticks = t;
  return b;
}

}  // namespace tarvo2::protocol::frames
