// The frame history of the relay: the recent frames of one sender
// (FrameRing), what the server holds of them and acknowledges
// (FrameReceiver), and what each receiver has reported holding (AckState),
// which picks the baselines of every run re-coded for it.
#pragma once

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec.hpp"
#include "frame_codec.hpp"
#include "frame_records.hpp"

namespace tarvo2::frames {

// The recent frames of one sender: at most 64, ascending wrapping tick
// order, no two of the same tick.
class FrameRing {
 public:
  // Oldest first.
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = QuantFrame;
    using difference_type = std::ptrdiff_t;
    using pointer = const QuantFrame*;
    using reference = const QuantFrame&;

    const_iterator() = default;
    const_iterator(const FrameRing* ring, std::size_t i) : ring_(ring), i_(i) {}
    reference operator*() const { return ring_->at(i_); }
    pointer operator->() const { return &ring_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const FrameRing* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // False, dropping the frame, when a frame of that tick is already held.
  // Beyond 64 frames, or beyond `limits::ring_bytes` held, the oldest go
  // (the newest frame always stays). The frame is copied into the storage of
  // the one it replaces, so a full ring takes new frames without allocating.
  bool insert(const QuantFrame& frame);
  // The held frame of exactly this tick.
  const QuantFrame* find(std::uint32_t tick) const;
  bool holds(std::uint32_t tick) const { return find(tick) != nullptr; }

  // frame_bytes of the frames held.
  std::size_t bytes() const { return bytes_; }

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  const QuantFrame& newest() const { return at(size() - 1); }
  // The i-th held frame, oldest first, with its tick and whether it carries
  // a sample: lookups scan these small values instead of walking the frames
  // themselves (several cache lines each).
  const QuantFrame& at(std::size_t i) const { return slots_[slot(i)]; }
  std::uint32_t tick(std::size_t i) const { return ticks_[slot(i)]; }
  // Every held tick, in no particular order.
  std::span<const std::uint32_t> held_ticks() const { return std::span(ticks_).first(size()); }
  bool has_sample(std::size_t i) const { return samples_[slot(i)]; }

 private:
  // Frames live in slots that are reused once all 64 are taken: the i-th
  // oldest is in slot (head_ + i) mod size(). `ticks_` and `samples_` are
  // indexed by slot.
  std::size_t slot(std::size_t i) const {
    const std::size_t s = head_ + i;
    return s < slots_.size() ? s : s - slots_.size();
  }
  // Moves the frame at position `from` down to position `to` (to <= from),
  // shifting the frames in between up by one.
  void sink(std::size_t from, std::size_t to);
  // Removes the oldest frame, freeing its storage.
  void drop_oldest();

  std::vector<QuantFrame> slots_;
  std::array<std::uint32_t, limits::ring> ticks_{};
  std::array<bool, limits::ring> samples_{};
  std::size_t head_ = 0;  // nonzero only while all 64 slots are taken
  std::size_t bytes_ = 0;
};

// (latest, mask): the frame of tick `latest` is held, and bit k of `mask`
// tells that the frame of tick latest - 1 - k is held too (k = 0..31).
struct Ack {
  std::uint32_t latest = 0;
  std::uint32_t mask = 0;

  bool acknowledges(std::uint32_t tick) const;
  friend bool operator==(const Ack&, const Ack&) = default;
};

// Outcome of receiving one run from a sender.
struct Received {
  enum class Kind {
    // A repeat of a run already held, or a run naming a baseline that is not
    // held: expected after loss or reordering, nothing to do.
    Ignored,
    // The payload does not decode; `error` is the static text. The ring is
    // unchanged.
    Failed,
    // `frames` are the decoded frames, now also in the ring.
    Decoded,
  };
  Kind kind = Kind::Ignored;
  const char* error = nullptr;
  std::vector<QuantFrame> frames;
  // When Decoded and `recoded`: `payload` is what encode_into codes for
  // `frames` against the baselines the run named, so a receiver whose
  // baselines are the same needs no encoding of its own.
  bool recoded = false;
  codec::Bytes payload;
};

// The frame state of one sender in a game.
class FrameReceiver {
 public:
  Received decode(const RunView& run);
  // The same into `out`, reusing its storage.
  void decode(const RunView& run, Received& out);
  // The acknowledgement of everything held; absent while nothing is.
  std::optional<Ack> ack() const;
  const FrameRing& ring() const { return ring_; }

 private:
  FrameRing ring_;
};

// What one receiver has reported holding of one sender's frames; absent
// until its first acknowledgement arrives.
class AckState {
 public:
  AckState() = default;
  explicit AckState(Ack ack) : ack_(ack) {}

  // Folds one received acknowledgement into the state. Older ones inside
  // the 32-tick window add their bits; ones further behind are ignored; a
  // newer one shifts the window (beyond 31 ticks it replaces the state).
  void merge(std::uint32_t latest, std::uint32_t mask);
  bool acknowledges(std::uint32_t tick) const { return ack_ && ack_->acknowledges(tick); }
  const std::optional<Ack>& value() const { return ack_; }

  // The four baselines for a run starting at `first_tick`: acknowledged
  // frames of the ring that are earlier than it, newest first, with at least
  // 2 ticks between the newest and older baseline and at least 8 between
  // the sample baselines. A null state (never acknowledged) gives none.
  // With `ticks`, also stores ticks_of the result there, read from the ring's
  // tick index rather than from the frames.
  static Baselines baselines(const AckState* state, const FrameRing& ring, std::uint32_t first_tick,
                             BaselineTicks* ticks = nullptr);

  friend bool operator==(const AckState&, const AckState&) = default;

 private:
  std::optional<Ack> ack_;
};

}  // namespace tarvo2::frames
