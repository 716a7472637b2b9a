// Session crypto: the build key and its proofs, the X25519 key
// exchange, HKDF-SHA256 key derivation and ChaCha20-Poly1305 sealing with a
// 32-bit big-endian packet counter and a 128-packet replay window.
//
// Everything here runs on libsodium 1.0.18. It has no HKDF, so RFC 5869
// extract and expand are written over its HMAC-SHA256. Key material (build
// key, handshake secret, session keys, HMAC states) is wiped with
// sodium_memzero when dropped. Nothing here reads a clock or touches a socket;
// the only outside source is the system random source behind random_bytes.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec.hpp"

namespace tarvo2::protocol::crypto {

using codec::Bytes;
using codec::ByteView;

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t proof_size = 16;
inline constexpr std::size_t digest_size = 32;
// Counter (4) and tag (16) that sealing adds to a datagram.
inline constexpr std::size_t seal_overhead = 20;
inline constexpr std::size_t tag_size = 16;

using Key = std::array<std::uint8_t, key_size>;        // secret keys and shared secrets
using PublicKey = std::array<std::uint8_t, key_size>;  // X25519 public keys
using Proof = std::array<std::uint8_t, proof_size>;    // connect and accept proofs
using Digest = std::array<std::uint8_t, digest_size>;  // SHA-256, HMAC-SHA256

// The build-id label: "tarvo2 build id" (15 bytes).
inline constexpr std::string_view build_id_label = "tarvo2 build id";

// Calls sodium_init() once per process (safe from any thread, any number of
// times). Every operation of this module calls it itself; callers need not.
void init();

// ---------------------------------------------------------------------------
// System random source
// ---------------------------------------------------------------------------

// Fills `out` from the system random source (getrandom, retrying interrupted
// reads). False when the source is missing or fails; `out` is then
// unspecified.
bool random_bytes(std::span<std::uint8_t> out);

// Replaces the random source, for tests of the "no system random source"
// paths. nullptr restores the system source. Not meant for production code.
using RandomSource = bool (*)(std::span<std::uint8_t> out);
void set_random_source(RandomSource source);

// ---------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------

// Big-endian encodings used inside proofs and key-derivation inputs.
std::array<std::uint8_t, 8> be64(std::uint64_t v);
std::array<std::uint8_t, 4> be32(std::uint32_t v);

// SHA-256 (FIPS 180-4).
Digest sha256(ByteView data);

// An HMAC-SHA256 computation (RFC 2104) in progress. Its state is wiped when
// it is dropped.
class Hmac {
 public:
  explicit Hmac(ByteView key);
  ~Hmac();
  Hmac(Hmac&& other) noexcept;
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  Hmac& update(ByteView data);
  Hmac& update(std::string_view text);
  // The 32-byte result. Ends the computation.
  Digest finish();
  // The first 16 bytes of the result (a proof). Ends the computation.
  Proof proof();

 private:
  crypto_auth_hmacsha256_state state_;
};

Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869). extract: PRK = HMAC(salt, ikm); an empty salt is
// 32 zero bytes. expand: fails when `out` is longer than 255 * 32 bytes.
Digest hkdf_extract(ByteView salt, ByteView ikm);
bool hkdf_expand(const Digest& prk, ByteView info, std::span<std::uint8_t> out);
bool hkdf(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// X25519 (RFC 7748) of a secret scalar (clamped by the function) and a
// point. Absent when the result is all zeros (a low-order point: the
// exchange is not contributory).
std::optional<Key> x25519(const Key& secret, const PublicKey& point);
// X25519 with the base point 9: the public key of a secret.
PublicKey x25519_base(const Key& secret);

// ---------------------------------------------------------------------------
// Build key
// ---------------------------------------------------------------------------

class Build {
 public:
  explicit Build(const Key& key) : key_(key) {}
  // The all-zero key: what an invalid build key text falls back to.
  Build() : key_{} {}
  Build(const Build&) = default;
  Build& operator=(const Build&) = default;
  ~Build();

  // The text without leading and trailing white space must be exactly 64
  // hexadecimal digits (either case), read as 32 bytes, first pair first.
  static std::optional<Build> from_hex(std::string_view text);

  const Key& key() const { return key_; }

  // 8 lowercase hexadecimal digits: the first 4 bytes of
  // SHA-256("tarvo2 build id" || key).
  std::string id() const;

  // HMAC-SHA256 keyed with the build key over the label and then each part
  // in order. The caller finishes it (Hmac::proof keeps the first 16 bytes).
  Hmac mac(std::string_view label, std::initializer_list<ByteView> parts) const;

  // Connect proof: mac(connect label, token BE64, client public key).
  Proof connect_proof(std::uint64_t token, const PublicKey& client_public) const;
  // Accept proof: mac(accept label, token BE64, id BE32, client public key,
  // server public key).
  Proof accept_proof(std::uint64_t token, std::uint32_t id, const PublicKey& client_public,
                     const PublicKey& server_public) const;

  // True when `proof` is exactly 16 bytes and equals the connect proof;
  // the comparison is constant-time.
  bool verify_connect(std::uint64_t token, const PublicKey& client_public, ByteView proof) const;
  // The client's check of an Accept (same rules as verify_connect).
  bool verify_accept(std::uint64_t token, std::uint32_t id, const PublicKey& client_public,
                     const PublicKey& server_public, ByteView proof) const;

 private:
  Key key_;
};

// ---------------------------------------------------------------------------
// Key exchange
// ---------------------------------------------------------------------------

// One half of a key exchange: an X25519 secret and its public key. The server
// makes one per connect attempt; a client makes one per connect. Move-only;
// the secret is wiped when dropped.
class Handshake {
 public:
  // 32 bytes from the system random source; absent when the source fails.
  // (The system's `Handshake::new`.)
  static std::optional<Handshake> generate();
  // A handshake with a given secret (tests, deterministic clients).
  static Handshake from_secret(const Key& secret);

  Handshake(Handshake&& other) noexcept;
  Handshake& operator=(Handshake&& other) noexcept;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  const PublicKey& public_key() const { return public_; }
  const Key& secret() const { return secret_; }

 private:
  Handshake() = default;
  Key secret_{};
  PublicKey public_{};
};

// HKDF-SHA256 of the session keys: salt = build key, ikm = shared secret,
// info = session label || token BE64 || id BE32 || client public key ||
// server public key (95 bytes); 64 bytes out. Bytes 0..31 are the
// client-to-server key, 32..63 the server-to-client key.
std::array<std::uint8_t, 64> derive(const Build& build, const Key& shared, std::uint64_t token, std::uint32_t id,
                                    const PublicKey& client_public, const PublicKey& server_public);

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

// Which end of a connection a session belongs to. The server sends with the
// server-to-client key; the client with the client-to-server key.
enum class Role : std::uint8_t { server, client };

// The keys and counters of one connection. Move-only; keys are wiped when
// dropped (and when moved from).
class Session {
 public:
  // The server's view: receive_key = okm[0..32], send_key = okm[32..64].
  // Absent when the exchange is not contributory (low-order client key).
  static std::optional<Session> server(const Handshake& handshake, const Build& build, const PublicKey& client_public,
                                       std::uint64_t token, std::uint32_t id);
  // The client's view of the same connection: the same keys, directions
  // swapped. `handshake` is the client's own key pair.
  static std::optional<Session> client(const Handshake& handshake, const Build& build, const PublicKey& server_public,
                                       std::uint64_t token, std::uint32_t id);
  // A session over given keys (tests, benchmarks).
  static Session from_keys(Role role, const Key& send_key, const Key& receive_key);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Seals plaintext p of n bytes with header length h: p[0..min(h,n)] in
  // clear || send counter BE32 || ChaCha20-Poly1305(p[h..n]) || tag, with
  // the clear part and the counter as associated data; n + 20 bytes.
  // Absent when the send counter is exhausted (0xFFFFFFFF).
  std::optional<Bytes> seal(ByteView plaintext, std::size_t header_len);
  // The same into `out` (resized to n + 20, its storage reused). False when
  // the counter is exhausted; `out` is then untouched.
  bool seal_into(ByteView plaintext, std::size_t header_len, Bytes& out);

  // Opens a sealed datagram: checks length, replay window and tag. The
  // result is the decrypted part after the header and counter. Absent on
  // any failure, and then nothing in the session changes.
  std::optional<Bytes> open(ByteView datagram, std::size_t header_len);
  // The same into `out` (resized to m - h - 20, its storage reused). On
  // failure `out` is unspecified and the session unchanged.
  bool open_into(ByteView datagram, std::size_t header_len, Bytes& out);

  Role role() const { return role_; }
  std::uint32_t send_counter() const { return send_counter_; }
  bool seen_any() const { return seen_any_; }
  std::uint32_t highest_received() const { return highest_received_; }
  // Moves the send counter (tests of counter exhaustion).
  void set_send_counter(std::uint32_t counter) { send_counter_ = counter; }

  const Key& send_key() const { return send_key_; }
  const Key& receive_key() const { return receive_key_; }

 private:
  Session() = default;
  void wipe();

  Key send_key_{};
  Key receive_key_{};
  std::uint32_t send_counter_ = 0;
  // Bit i (word i / 64, bit i % 64): counter highest_received - i accepted.
  std::uint64_t window_[2] = {0, 0};
  bool seen_any_ = false;
  std::uint32_t highest_received_ = 0;
  Role role_ = Role::server;
};

}  // namespace tarvo2::protocol::crypto
