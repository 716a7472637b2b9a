/*
 * Builds and parses the clear-text handshake datagrams (Connect, Accept, Reject) at fixed byte
 * offsets after a four-byte header of magic, version and kind. The builders size the buffer to the
 * layout and write each field at its offset. The parsers refuse any datagram whose header or
 * length fails layout_ok, then copy the fields from the same offsets. read_token and
 * read_connection_id read raw bytes with only a length check.
 */
#include "datagram.hpp"

#include <cstring>

#include "little_endian.hpp"

namespace tarvo2::protocol::transport {

namespace {

// Magic, version 15, the kind and at least `size` bytes.
bool layout_ok(ByteView d, Kind kind, std::size_t size) {
  // The size is tested first, so a short datagram is never indexed past its end.
  return d.size() >= size && d[0] == magic0 && d[1] == magic1 && d[2] == protocol_version &&
         d[3] == static_cast<std::uint8_t>(kind);
}

}  // namespace

void append_header(Bytes& b, Kind kind) {
  b.push_back(magic0);
  b.push_back(magic1);
  b.push_back(protocol_version);
  b.push_back(static_cast<std::uint8_t>(kind));
}

std::optional<Header> parse_header(ByteView d) {
  // Version and kind come back unchecked, so a datagram of another version is still recognised.
  if (d.size() < header_size || d[0] != magic0 || d[1] != magic1) return std::nullopt;
  return Header{d[2], d[3]};
}

Bytes connect_datagram(std::uint64_t token, const crypto::PublicKey& client_public, const crypto::Proof& proof) {
  Bytes b(connect_size);
  b[0] = magic0;
  b[1] = magic1;
  b[2] = protocol_version;
  b[3] = static_cast<std::uint8_t>(Kind::connect);
  // Token at bytes 4..11, key at 12..43, proof at 44..59, which makes 60 bytes (connect_size).
  text::write_le<std::uint64_t>(b.data() + 4, token);
  std::memcpy(b.data() + 12, client_public.data(), 32);
  std::memcpy(b.data() + 44, proof.data(), 16);
  return b;
}

Bytes accept_datagram(std::uint64_t token, std::uint32_t id, const crypto::PublicKey& server_public,
                      const crypto::Proof& proof) {
  Bytes b(accept_size);
  b[0] = magic0;
  b[1] = magic1;
  b[2] = protocol_version;
  b[3] = static_cast<std::uint8_t>(Kind::accept);
  text::write_le<std::uint64_t>(b.data() + 4, token);
  // Token at 4..11, id at 12..15, key at 16..47, proof at 48..63, which makes 64 bytes
  // (accept_size).
  text::write_le<std::uint32_t>(b.data() + 12, id);
  std::memcpy(b.data() + 16, server_public.data(), 32);
  std::memcpy(b.data() + 48, proof.data(), 16);
  return b;
}

Bytes reject_datagram(std::uint64_t token, std::uint8_t reason) {
  Bytes b(reject_size);
  b[0] = magic0;
  b[1] = magic1;
  b[2] = protocol_version;
  b[3] = static_cast<std::uint8_t>(Kind::reject);
  text::write_le<std::uint64_t>(b.data() + 4, token);
  // The reason is byte 12, the last of reject_size 13.
  b[12] = reason;
  return b;
}

std::optional<Connect> parse_connect(ByteView d) {
  if (!layout_ok(d, Kind::connect, connect_size)) return std::nullopt;
  Connect c;
  c.token = text::read_le<std::uint64_t>(d, 4);
  std::memcpy(c.client_public.data(), d.data() + 12, 32);
  std::memcpy(c.proof.data(), d.data() + 44, 16);
  return c;
}

std::optional<Accept> parse_accept(ByteView d) {
  if (!layout_ok(d, Kind::accept, accept_size)) return std::nullopt;
  Accept a;
  a.token = text::read_le<std::uint64_t>(d, 4);
  a.id = text::read_le<std::uint32_t>(d, 12);
  std::memcpy(a.server_public.data(), d.data() + 16, 32);
  std::memcpy(a.proof.data(), d.data() + 48, 16);
  return a;
}

std::optional<Reject> parse_reject(ByteView d) {
  if (!layout_ok(d, Kind::reject, reject_size)) return std::nullopt;
  return Reject{text::read_le<std::uint64_t>(d, 4), d[12]};
}

std::optional<std::uint64_t> read_token(ByteView d) {
  // 12 is the 4 header bytes plus the 8-byte token; magic and kind are not checked.
  if (d.size() < 12) return std::nullopt;
  return text::read_le<std::uint64_t>(d, 4);
}

std::optional<std::uint32_t> read_connection_id(ByteView d) {
  // 8 is the header plus the 4-byte id, the same as sealed_header_size.
  if (d.size() < 8) return std::nullopt;
  return text::read_le<std::uint32_t>(d, 4);
}

}  // namespace tarvo2::protocol::transport
