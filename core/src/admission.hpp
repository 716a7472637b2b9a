// Admission's own state: the build key Connects are checked against, the
// accepted Connects whose clients have not yet proved their return path,
// those let go before they spoke (so a late client is told it is gone), the
// key pair the Accepts are made with, and how many were let go unproven
// since start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "address.hpp"
#include "codec.hpp"
#include "crypto.hpp"
#include "limits.hpp"
#include "outbound.hpp"
#include "unproven.hpp"

namespace tarvo2::core {

class Admission {
 public:
  explicit Admission(const protocol::crypto::Build& build) : build_(build) {}

  // The build key that proves a Connect and makes an Accept.
  const protocol::crypto::Build& build() const { return build_; }
  const UnprovenPool& unproven() const { return unproven_; }
  UnprovenPool& unproven() { return unproven_; }
  // Those let go unproven since start: expired, evicted, replaced or refused.
  std::uint64_t let_go_count() const { return let_go_; }
  // The key pair of the Accepts made now; null without a random source.
  std::shared_ptr<const protocol::crypto::Handshake> server_keys(Instant now);
  // Puts an accepted Connect into the pool; the oldest is let go when full.
  void add(Unproven entry, Outbound& out);
  // The unproven `id`, taken from the pool, when `d` from `from` opens
  // under its keys.
  std::optional<Unproven> prove(std::uint32_t id, const protocol::SocketAddress& from, protocol::codec::ByteView d);
  // An unproven connection's Disconnect: it goes without an answer.
  void forget(std::uint32_t id, const protocol::SocketAddress& from, protocol::codec::ByteView d);
  // A datagram for a connection let go before its client spoke: the
  // client, late, is told that it is gone.
  void answer_late(std::uint32_t id, const protocol::SocketAddress& from, protocol::codec::ByteView d, Outbound& out);
  void drop(std::uint32_t id, Outbound& out);
  void let_go(Unproven& u, Outbound& out);
  void expire(Instant now, Outbound& out);

 private:
  protocol::crypto::Build build_;
  UnprovenPool unproven_{UnprovenPool::capacity, UnprovenPool::lifetime};
  UnprovenPool let_go_late_{UnprovenPool::late_capacity, UnprovenPool::late_lifetime};
  std::shared_ptr<const protocol::crypto::Handshake> server_keys_;
  Instant server_keys_since_{};
  std::uint64_t let_go_ = 0;
  protocol::codec::Bytes proof_scratch_;
};

}  // namespace tarvo2::core
