// One accepted connection and the signed-in user on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "address.hpp"
#include "budgets.hpp"
#include "codec.hpp"
#include "crypto.hpp"
#include "endpoint.hpp"
#include "limits.hpp"

namespace tarvo2::core {

// The signed-in part of a connection.
struct User {
  std::uint64_t id = 0;  // random, never 0, unique among signed-in connections
  std::string name;
  std::string version;  // games and searches must match it exactly
  std::optional<std::uint32_t> game;
  // Challenge ids the client can play; absent until it says.
  std::optional<std::set<std::uint64_t>> available_challenges;
};

// One accepted connection.
struct Connection {
  Connection(std::uint32_t id, protocol::crypto::Session session, Instant now, const protocol::SocketAddress& address,
             std::uint64_t token, protocol::codec::Bytes accept);

  std::optional<User> user;                // absent until sign-in
  protocol::transport::Endpoint endpoint;  // its id is the connection id
  Instant connected_at;
  protocol::SocketAddress address;  // every later datagram must come from exactly this
  std::uint64_t token;
  protocol::codec::Bytes accept;  // the Accept sent, repeated for a repeated Connect
  TokenBucket frame_budget;
  TokenBucket reliable_budget;
  TokenBucket join_budget;
  TokenBucket list_budget;
  WorkBudget work_budget;
  // Where the core's poll schedule last had this connection: a hint that
  // spares a table look-up whenever something is queued, checked before use.
  std::size_t schedule_hint = 0;
};

}  // namespace tarvo2::core
