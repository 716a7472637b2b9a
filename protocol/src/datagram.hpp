// The five datagram layouts: magic, version and kind, then each kind's
// fields (little-endian). Connect, Accept and Reject travel in clear; Data
// and Disconnect carry their connection id in clear and the rest sealed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "codec.hpp"
#include "crypto.hpp"

namespace tarvo2::protocol::transport {

using codec::Bytes;
using codec::ByteView;

inline constexpr std::uint8_t magic0 = 0x32;  // '2'
inline constexpr std::uint8_t magic1 = 0x54;  // 'T'
inline constexpr std::uint8_t protocol_version = 15;

enum class Kind : std::uint8_t { connect = 0, accept = 1, reject = 2, data = 3, disconnect = 4 };

inline constexpr std::size_t header_size = 4;
inline constexpr std::size_t connect_size = 60;  // minimum; later bytes are ignored
inline constexpr std::size_t accept_size = 64;
inline constexpr std::size_t reject_size = 13;
inline constexpr std::size_t sealed_header_size = 8;  // header + connection id, in clear
inline constexpr std::size_t disconnect_size = 29;

// Reject reasons.
namespace reject_reason {
inline constexpr std::uint8_t version = 1;    // the protocol version differs
inline constexpr std::uint8_t refused = 2;    // connection limits, or no random source
inline constexpr std::uint8_t bad_proof = 4;  // the connect proof is wrong (another build)
}  // namespace reject_reason

// The first 4 bytes: magic checked, version and kind as found.
struct Header {
  std::uint8_t version;
  std::uint8_t kind;
};
// Absent when shorter than 4 bytes or the magic differs.
std::optional<Header> parse_header(ByteView datagram);

struct Connect {
  std::uint64_t token;
  crypto::PublicKey client_public;
  crypto::Proof proof;
};
struct Accept {
  std::uint64_t token;
  std::uint32_t id;
  crypto::PublicKey server_public;
  crypto::Proof proof;
};
struct Reject {
  std::uint64_t token;
  std::uint8_t reason;
};

// Builders: magic, version 15, kind, then the layout (little-endian).
Bytes connect_datagram(std::uint64_t token, const crypto::PublicKey& client_public, const crypto::Proof& proof);
Bytes accept_datagram(std::uint64_t token, std::uint32_t id, const crypto::PublicKey& server_public,
                      const crypto::Proof& proof);
Bytes reject_datagram(std::uint64_t token, std::uint8_t reason);

// Parsers: absent unless magic, version 15 and the kind match and the
// datagram holds the layout's bytes (Connect: at least 60, later bytes
// ignored; Accept: at least 64; Reject: at least 13).
std::optional<Connect> parse_connect(ByteView datagram);
std::optional<Accept> parse_accept(ByteView datagram);
std::optional<Reject> parse_reject(ByteView datagram);

// The token of bytes 4..11 (little-endian), when the datagram holds them;
// used to answer a Connect of another protocol version.
std::optional<std::uint64_t> read_token(ByteView datagram);
// The connection id of bytes 4..7 of a Data or Disconnect datagram (at
// least 8 bytes); no other check.
std::optional<std::uint32_t> read_connection_id(ByteView datagram);

// Appends the 4 header bytes of the kind (magic, version 15, kind).
void append_header(Bytes& out, Kind kind);

}  // namespace tarvo2::protocol::transport
