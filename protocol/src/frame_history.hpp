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

namespace tarvo2::protocol::frames {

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
  // (the newest frame always stays; FrameReceiver makes room itself and
  // never comes to this). The frame is copied into the storage of the one
  // it replaces, so a full ring takes new frames without allocating.
  bool insert(const QuantFrame& frame);
  // The held frame of exactly this tick.
  const QuantFrame* find(std::uint32_t tick) const;
  bool holds(std::uint32_t tick) const { return find(tick) != nullptr; }

  // frame_bytes of the frames held.
  std::size_t bytes() const { return bytes_; }
  // frame_bytes of the held frames at most `span` ticks from `tick`, either
  // way.
  std::size_t bytes_near(std::uint32_t tick, std::uint32_t span) const;
  // Removes the oldest frame, freeing its storage.
  void drop_oldest();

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
    // `frames` are the decoded frames; those that fit its bounds are now also
    // in the ring.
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
//
// Memory stays bounded without ever forgetting a frame that the sender may
// still name. The sender names only frames it has seen acknowledged, within
// `limits::ack_window` ticks of the latest acknowledgement it holds, and that
// latest only moves forward; every run names frames at most that far behind
// it. So a frame more than the window older than the newest baseline any
// run has named can never be named again, and only such frames are dropped
// to make room. The history then keeps to its bound by holding fewer of the
// decoded frames: a frame is held only when the held frames within a
// window of it leave room (`limits::ring_window_bytes`) and the whole
// history stays under `limits::ring_bytes`. The acknowledgement tells
// exactly what is held, so the sender names no frame that was not held, and
// every run it codes against them is decoded. Realistic frames never come
// near these bounds: every decoded frame is held, as the 64-frame ring
// alone would.
class FrameReceiver {
 public:
  Received decode(const RunView& run);
  // The same into `out`, reusing its storage.
  void decode(const RunView& run, Received& out);
  // The acknowledgement of everything held; absent while nothing is.
  std::optional<Ack> ack() const;
  const FrameRing& ring() const { return ring_; }

 private:
  // Records the newest baseline a decoded run named.
  void note_named(const RunView& run);
  // Whether the sender may still name the frame of this tick.
  bool may_be_named(std::uint32_t tick) const;
  // Holds the decoded frames that fit, the newest first.
  void hold(const std::vector<QuantFrame>& frames);
  // Drops the oldest frames that can no longer be named until `bytes` more
  // fit under the bound; false when they still do not.
  bool make_room(std::size_t bytes);

  FrameRing ring_;
  // The newest baseline tick of every run decoded so far; absent while no
  // run has named one.
  std::optional<std::uint32_t> named_;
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

}  // namespace tarvo2::protocol::frames
