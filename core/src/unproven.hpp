// Connections accepted whose client has not yet shown that it receives at
// the address it sent from.
//
// Anyone can send a Connect in another's name: a source address that never
// answers costs the server a key exchange and an Accept, and must cost it
// no more. So an accepted Connect waits here, apart from the connections,
// until its client sends its first datagram sealed with the new keys: only
// a client that read the Accept can make one. The pool is bounded and
// evicts its oldest entry for a new one; an entry lives at most `lifetime`
// and is sent nothing in that time (no keep-alives, no re-sends). A client
// that follows the transport's rules sends its first keep-alive 250 ms
// after the Accept at the latest, or at once when it has a message (its
// sign-in), so `lifetime` leaves it eight keep-alives' worth of room.
//
// The pool is sized for a flood of Connects from many sources: at 4,096 a
// second an entry still lives a whole second before it is evicted, four
// times what a client needs. Each entry holds keys and the Accept, about
// 300 bytes: 2.4 MiB when full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "address.hpp"
#include "codec.hpp"
#include "crypto.hpp"
#include "limits.hpp"

namespace tarvo2::server {

// One accepted Connect whose client has not yet proved its return path.
struct Unproven {
  std::uint32_t id = 0;
  SocketAddress address;
  std::uint64_t token = 0;
  crypto::Session session;
  codec::Bytes accept;  // the Accept sent, repeated for a repeated Connect
  Instant accepted_at{};
};

class UnprovenPool {
 public:
  static constexpr std::size_t capacity = 8192;
  static constexpr Duration lifetime = std::chrono::seconds(2);

  std::size_t size() const { return entries_.size(); }
  bool contains(std::uint32_t id) const { return entries_.contains(id); }
  const Unproven* find(std::uint32_t id) const;
  // The entry from exactly this socket address, if any.
  const Unproven* at(const SocketAddress& address) const;

  // Adds an entry; when the pool was full, the oldest entry is taken out to
  // make room and returned. The id and the address must be free here.
  std::optional<Unproven> add(Unproven entry);
  // Takes an entry out.
  std::optional<Unproven> take(std::uint32_t id);
  // Takes out every entry `lifetime` old or older at `now`, oldest first.
  std::vector<Unproven> expire(Instant now);
  // The instant the oldest entry expires; the maximum when the pool is empty.
  Instant next_expiry() const;
  // Every entry's id, oldest first.
  std::vector<std::uint32_t> ids() const;

  // Whether `datagram` (Data or Disconnect) opens under the entry's keys.
  // The entry is left as it was, so the datagram can be opened again once
  // the connection is made. `scratch` holds the opened body.
  static bool opens(const Unproven& entry, codec::ByteView datagram, codec::Bytes& scratch);
  // The sealed Disconnect that tells the entry's client its connection is
  // gone; absent when the session can seal no more.
  static std::optional<codec::Bytes> farewell(Unproven& entry, std::uint8_t reason);

 private:
  struct Held {
    Unproven entry;
    std::uint64_t place = 0;  // its key in order_
  };
  std::unordered_map<std::uint32_t, Held> entries_;
  std::unordered_map<SocketAddress, std::uint32_t> by_address_;
  // Ids by the order they came in: the oldest first.
  std::map<std::uint64_t, std::uint32_t> order_;
  std::uint64_t next_place_ = 0;
};

}  // namespace tarvo2::server
