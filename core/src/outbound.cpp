/*
 * Queues datagrams for the host to take whole, keeps sent buffers as spares that poll hands the
 * endpoint to seal into, and encodes each message into one reused scratch buffer.
 */
#include "outbound.hpp"

namespace tarvo2::core {

Outbox Outbound::take() {
  Outbox taken;
  taken.swap(outbox_);
  return taken;
}

void Outbound::reclaim(Outbox& sent) {
  for (auto& [to, datagram] : sent) {
    if (spare_datagrams_.size() >= max_spare_datagrams) break;
    // Empty buffers carry no storage, and oversized ones are dropped so that spares stay within a
    // datagram.
    if (datagram.capacity() == 0 || datagram.capacity() > protocol::transport::max_datagram) continue;
    spare_datagrams_.push_back(std::move(datagram));
  }
  sent.clear();
}

void Outbound::poll(protocol::transport::Endpoint& endpoint, const protocol::SocketAddress& to, Instant now) {
  polled_.clear();
  endpoint.poll(now, polled_, &spare_datagrams_);
  for (protocol::codec::Bytes& d : polled_) queue(to, std::move(d));
}

const protocol::codec::Bytes& Outbound::encode(const protocol::ServerMessage& message) {
  protocol::codec::Writer w(std::move(scratch_));
  message.encode(w);
  scratch_ = std::move(w).into_bytes();
  return scratch_;
}

}  // namespace tarvo2::core
