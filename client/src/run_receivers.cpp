/*
 * Keeps one FrameReceiver for each of eight sender slots. decode routes a relayed run to its
 * slot's receiver and marks that something new was decoded. take_acks turns that mark into at most
 * one FrameAcks, with an entry for every slot that can acknowledge, and clears it. reset and
 * reset_all replace receivers with empty ones.
 */
#include "run_receivers.hpp"

namespace tarvo2::client {

protocol::frames::Received RunReceivers::decode(std::uint8_t slot, const protocol::FrameRun& run) {
  // Slots 8 and above have no receiver and give a default Received.
  if (slot >= receivers_.size()) return {};
  protocol::frames::Received r =
      receivers_[slot].decode(protocol::frames::RunView(run.first_tick, run.count, run.baselines, run.payload));
  if (r.kind == protocol::frames::Received::Kind::Decoded) changed_ = true;
  return r;
}

void RunReceivers::reset(std::uint8_t slot) {
  if (slot < receivers_.size()) receivers_[slot] = protocol::frames::FrameReceiver();
}

void RunReceivers::reset_all() {
  for (auto& r : receivers_) r = protocol::frames::FrameReceiver();
  changed_ = false;
}

std::optional<protocol::FrameAcks> RunReceivers::take_acks() {
  if (!changed_) return std::nullopt;
  changed_ = false;
  protocol::FrameAcks acks;
  for (std::size_t slot = 0; slot < receivers_.size(); ++slot) {
    if (std::optional<protocol::frames::Ack> a = receivers_[slot].ack())
      acks.entries.push_back({static_cast<std::uint8_t>(slot), a->latest, a->mask});
  }
  // A mark with no entries yields nothing, for example after the slots holding frames were reset.
  if (acks.entries.empty()) return std::nullopt;
  return acks;
}

}  // namespace tarvo2::client
