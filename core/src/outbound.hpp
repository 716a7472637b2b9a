// What the core sends: the outbox of sealed datagrams the host takes, the
// storage of sent datagrams that the next ones are sealed into, and the
// scratch each message is encoded in.
#pragma once

#include <cstddef>
#include <vector>

#include "address.hpp"
#include "codec.hpp"
#include "core.hpp"
#include "endpoint.hpp"
#include "messages.hpp"

namespace tarvo2::core {

class Outbound {
 public:
  Outbox& outbox() { return outbox_; }
  // The outbox as it stands; the core's is left empty.
  Outbox take();
  // Hands back datagrams sent (their storage carries the next) and empties `sent`.
  void reclaim(Outbox& sent);
  void queue(const protocol::SocketAddress& to, protocol::codec::Bytes datagram) {
    outbox_.emplace_back(to, std::move(datagram));
  }
  // Puts what `endpoint`'s poll seals now into the outbox, for `to`.
  void poll(protocol::transport::Endpoint& endpoint, const protocol::SocketAddress& to, Instant now);
  // `message` encoded, valid until the next call.
  const protocol::codec::Bytes& encode(const protocol::ServerMessage& message);

 private:
  Outbox outbox_;
  // Storage of sent datagrams for the next ones sealed; at most
  // `max_spare_datagrams`, each no larger than a datagram.
  static constexpr std::size_t max_spare_datagrams = 256;
  std::vector<protocol::codec::Bytes> spare_datagrams_;
  std::vector<protocol::codec::Bytes> polled_;
  protocol::codec::Bytes scratch_;  // the latest encoded message
};

}  // namespace tarvo2::core
