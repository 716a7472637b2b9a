/*
 * Builds one accepted connection from its handshake session, peer address, token and Accept
 * datagram.
 */
#include "connection.hpp"

namespace tarvo2::core {

// Every token bucket starts full at its budget's cap as of now, so a new connection may spend at
// once.
Connection::Connection(std::uint32_t id, protocol::crypto::Session session, Instant now,
                       const protocol::SocketAddress& peer, std::uint64_t connect_token,
                       protocol::codec::Bytes accept_datagram)
    : endpoint(id, std::move(session), now),
      connected_at(now),
      address(peer),
      token(connect_token),
      accept(std::move(accept_datagram)),
      frame_budget(TokenBucket::full(budgets::frame.cap, now)),
      reliable_budget(TokenBucket::full(budgets::reliable.cap, now)),
      join_budget(TokenBucket::full(budgets::join.cap, now)),
      list_budget(TokenBucket::full(budgets::list.cap, now)) {}

}  // namespace tarvo2::core
