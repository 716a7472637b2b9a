// An established connection for the endpoint targets: the server's Endpoint
// and the client's Session over fixed test keys, with a few reliable pieces
// already sent so that acknowledgements have something to acknowledge.
#pragma once

#include <chrono>
#include <cstdint>
#include <tuple>
#include <vector>

#include "crypto.hpp"
#include "endpoint.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

using namespace tarvo2;

inline constexpr std::uint32_t connection_id = 0x01020304;

inline protocol::crypto::Key test_key(std::uint8_t fill) {
  protocol::crypto::Key k;
  k.fill(fill);
  return k;
}

inline protocol::transport::Instant start_time() { return protocol::transport::Instant(std::chrono::seconds(1000)); }

struct Connection {
  protocol::transport::Endpoint server;
  protocol::crypto::Session client;

  Connection()
      : server(connection_id,
               protocol::crypto::Session::from_keys(protocol::crypto::Role::server, test_key(0xB2), test_key(0xA1)),
               start_time()),
        client(protocol::crypto::Session::from_keys(protocol::crypto::Role::client, test_key(0xA1), test_key(0xB2))) {
    // Three reliable messages (five pieces) on their way to the client.
    server.send_reliable(std::vector<std::uint8_t>(2500, 0x11));
    server.send_reliable(std::vector<std::uint8_t>(10, 0x22));
    server.send_reliable({});
    server.poll(start_time());
  }

  // A Data datagram from the client with the given opened body.
  protocol::codec::Bytes seal(protocol::codec::ByteView body, std::uint32_t counter) {
    protocol::codec::Bytes plain = {protocol::transport::magic0, protocol::transport::magic1,
                                    protocol::transport::protocol_version,
                                    static_cast<std::uint8_t>(protocol::transport::Kind::data)};
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(connection_id >> (8 * i)));
    plain.insert(plain.end(), body.begin(), body.end());
    if (counter == UINT32_MAX) --counter;  // the last counter seals nothing
    client.set_send_counter(counter);
    auto sealed = client.seal(plain, protocol::transport::sealed_header_size);
    FUZZ_CHECK(sealed.has_value());
    return std::move(*sealed);
  }
};

// What receive_datagram may change, for checking that a datagram that does
// not open changes nothing.
inline auto snapshot(const protocol::transport::Endpoint& e) {
  return std::make_tuple(e.pending.size(), e.next_send_seq, e.next_recv_seq, e.out_of_order.size(), e.reassembly.size(),
                         e.inbox.size(), e.unreliable_in.size(), e.srtt, e.rttvar, e.last_received, e.ack_owed_since,
                         e.session.seen_any(), e.session.highest_received());
}

// The endpoint's limits hold whatever it was fed.
inline void check_invariants(protocol::transport::Endpoint& e, protocol::transport::Instant now) {
  using namespace protocol::transport;
  FUZZ_CHECK(e.reassembly.size() <= max_message);
  for (const auto& m : e.inbox) FUZZ_CHECK(m.size() <= max_message);
  for (const auto& m : e.unreliable_in) FUZZ_CHECK(m.size() <= max_unreliable);
  FUZZ_CHECK(e.out_of_order.size() < receive_window);
  for (const auto& [seq, piece] : e.out_of_order) {
    FUZZ_CHECK(seq - e.next_recv_seq - 1 < receive_window - 1);
    FUZZ_CHECK(piece.bytes.size() <= max_piece);
  }
  FUZZ_CHECK(e.srtt >= Duration::zero() && e.rttvar >= Duration::zero());
  FUZZ_CHECK(e.rto() >= min_rto && e.rto() <= max_rto);
  if (!e.pending.empty()) FUZZ_CHECK(e.next_send_seq - e.pending.front().seq == e.pending.size());
  std::vector<Bytes> out;
  e.poll(now, out);
  FUZZ_CHECK(out.size() <= max_datagrams_per_poll);
  for (const auto& d : out) FUZZ_CHECK(d.size() <= max_datagram);
}

}  // namespace fuzz
