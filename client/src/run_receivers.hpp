// A bot's incoming frames: the other players' runs as the server relays
// them, decoded per sender slot, and the acknowledgements that let the
// server code the next ones against what the bot holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "client_messages.hpp"
#include "frame_history.hpp"

namespace tarvo2::client {

// The receiving half of frame streaming: one frame history per sender
// slot, the decoding of relayed runs and the acknowledgements for the
// server.
class RunReceivers {
 public:
  protocol::frames::Received decode(std::uint8_t slot, const protocol::FrameRun& run);
  // Forgets a slot (its player left, or another took it).
  void reset(std::uint8_t slot);
  void reset_all();
  // A FrameAcks message for every slot that holds frames; absent when
  // nothing was decoded since the last call.
  std::optional<protocol::FrameAcks> take_acks();
  const protocol::frames::FrameRing& ring(std::uint8_t slot) const { return receivers_[slot].ring(); }

 private:
  std::array<protocol::frames::FrameReceiver, 8> receivers_{};
  bool changed_ = false;
};

}  // namespace tarvo2::client
