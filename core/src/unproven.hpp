// Connections accepted whose client has not yet shown that it receives at
// the address it sent from.
//
// Anyone can send a Connect in another's name: a source address that never
// answers must cost the server no more than it costs the sender. So an
// accepted Connect waits here, apart from the connections, until its client
// sends its first datagram sealed with the new keys: only a client that read
// the Accept can make one. Until then the server has spent one HMAC check
// and one HMAC for the Accept's proof: the key exchange behind the session
// keys is made only once a datagram claims the connection (its key pair is
// shared by the Connects of about a second, see `key_lifetime`), and the
// entry is sent nothing more (no keep-alives, no re-sends, no Disconnect).
//
// The pool is bounded and evicts its oldest entry for a new one; an entry
// lives at most `lifetime`. A client that follows the transport's rules
// sends its first keep-alive 250 ms after the Accept at the latest, or at
// once when it has a message (its sign-in), so `lifetime` leaves it eight
// keep-alives' worth of room. The pool is sized for floods of Connects from
// many sources: at 16,384 a second an entry still lives two seconds before
// it is evicted. An entry holds about 200 bytes: 6 MiB when full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "address.hpp"
#include "codec.hpp"
#include "crypto.hpp"
#include "limits.hpp"

namespace tarvo2::core {

// One accepted Connect whose client has not yet proved its return path.
struct Unproven {
  std::uint32_t id = 0;
  protocol::SocketAddress address;
  std::uint64_t token = 0;
  protocol::crypto::PublicKey client_key{};
  // The server's key pair of the Accept, shared with the other Connects of
  // its time.
  std::shared_ptr<const protocol::crypto::Handshake> keys;
  protocol::codec::Bytes accept;  // the Accept sent, repeated for a repeated Connect
  Instant accepted_at{};
  // Made from the key exchange when a datagram first claims the connection;
  // absent before, and when the client's key gives no shared secret.
  std::optional<protocol::crypto::Session> session;
  bool exchanged = false;  // the key exchange was made (whatever it gave)
};

class UnprovenPool {
 public:
  // The pool of connections waiting for their proof.
  static constexpr std::size_t capacity = 32768;
  static constexpr Duration lifetime = std::chrono::seconds(2);
  // What is kept of those let go before their clients spoke, so that a
  // client whose first datagram comes late is told its connection is gone
  // when it does speak: as long as the server would have waited for a
  // connection's first datagram anyway.
  static constexpr std::size_t late_capacity = 65536;
  static constexpr Duration late_lifetime = std::chrono::seconds(10);
  // How long one server key pair serves the Accepts of new Connects. The
  // session keys differ still: each is derived from the client's own key,
  // its token and its connection id.
  static constexpr Duration key_lifetime = std::chrono::seconds(1);

  // An empty pool of at most `most` entries, each kept at most `keep`.
  UnprovenPool(std::size_t most, Duration keep) : most_(most), keep_(keep) {}

  std::size_t size() const { return entries_.size(); }
  bool contains(std::uint32_t id) const { return entries_.contains(id); }
  const Unproven* find(std::uint32_t id) const;
  Unproven* find(std::uint32_t id);
  // The entry from exactly this socket address, if any.
  const Unproven* at(const protocol::SocketAddress& address) const;

  // Adds an entry; when the pool was full, the oldest entry is taken out to
  // make room and returned. The id and the address must be free here.
  std::optional<Unproven> add(Unproven entry);
  // Takes an entry out.
  std::optional<Unproven> take(std::uint32_t id);
  // Takes out every entry as old as the pool keeps them or older at `now`,
  // oldest first.
  std::vector<Unproven> expire(Instant now);
  // The instant the oldest entry expires; the maximum when the pool is empty.
  Instant next_expiry() const;
  // Every entry's id, oldest first.
  std::vector<std::uint32_t> ids() const;

  // Whether `datagram` (Data or Disconnect) opens under the entry's session
  // keys, which the first such datagram has made. The session is left as
  // it was, so the datagram can be opened again once the connection is
  // made. `scratch` holds the opened body.
  static bool opens(Unproven& entry, const protocol::crypto::Build& build, protocol::codec::ByteView datagram,
                    protocol::codec::Bytes& scratch);
  // Makes the entry's session keys, once.
  static void exchange(Unproven& entry, const protocol::crypto::Build& build);
  // The sealed Disconnect that tells the entry's client its connection is
  // gone: only for a client that has spoken (whose entry has a session),
  // as one that never did gets nothing.
  static std::optional<protocol::codec::Bytes> farewell(Unproven& entry, std::uint8_t reason);

 private:
  struct Held {
    Unproven entry;
    std::uint64_t place = 0;  // its key in order_
  };
  std::size_t most_;
  Duration keep_;
  std::unordered_map<std::uint32_t, Held> entries_;
  std::unordered_map<protocol::SocketAddress, std::uint32_t> by_address_;
  // Ids by the order they came in: the oldest first.
  std::map<std::uint64_t, std::uint32_t> order_;
  std::uint64_t next_place_ = 0;
};

}  // namespace tarvo2::core
