/*
 * Wraps libsodium primitives into the steps of a connection. Each side holds a Handshake key pair,
 * and the build key makes and checks connect and accept proofs with truncated HMAC-SHA256.
 * make_session then feeds the X25519 shared secret, the build key, the token, the id and both
 * public keys through HKDF to get two direction keys. A Session seals outgoing datagrams under a
 * send counter and opens incoming ones against a 128-counter replay window. Temporary copies of
 * secrets are zeroed as soon as they have been used.
 */
#include "crypto.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ascii.hpp"
#include "build_settings.hpp"

namespace tarvo2::protocol::crypto {

namespace {

// The pointer is read with acquire and written with release, so a source installed by one thread
// is seen whole by others. Null selects the system source.
std::atomic<RandomSource> random_override{nullptr};

// getrandom may return fewer bytes than asked, so the loop resumes at done. An interrupted call is
// retried, and a zero return counts as failure so the loop cannot spin.
bool system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The 12-byte nonce: the counter big-endian, then 8 zero bytes.
std::array<std::uint8_t, 12> nonce_of(const std::uint8_t* counter_be) {
  std::array<std::uint8_t, 12> n{};
  // Only bytes 0..3 are written. seal_into never reuses a counter value, so each nonce occurs at
  // most once per send key.
  std::memcpy(n.data(), counter_be, 4);
  return n;
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // libsodium unusable: nothing can be sealed
  });
}

bool random_bytes(std::span<std::uint8_t> out) {
  if (RandomSource source = random_override.load(std::memory_order_acquire)) return source(out);
  return system_random(out);
}

void set_random_source(RandomSource source) { random_override.store(source, std::memory_order_release); }

// Most significant byte first: 0x0102030405060708 gives 01 02 03 04 05 06 07 08.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return b;
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Digest sha256(ByteView data) {
  init();
  Digest d;
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

// ---------------------------------------------------------------------------
// HMAC and HKDF
// ---------------------------------------------------------------------------

Hmac::Hmac(ByteView key) {
  init();
  crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
}

// Copies the state and zeroes the source, so only one object holds the live HMAC state. The
// source's destructor then zeroes it again.
Hmac::Hmac(Hmac&& other) noexcept : state_(other.state_) { sodium_memzero(&other.state_, sizeof other.state_); }

Hmac::~Hmac() { sodium_memzero(&state_, sizeof state_); }

Hmac& Hmac::update(ByteView data) {
  crypto_auth_hmacsha256_update(&state_, data.data(), data.size());
  return *this;
}

Hmac& Hmac::update(std::string_view text) { return update(view(text)); }

Digest Hmac::finish() {
  Digest d;
  crypto_auth_hmacsha256_final(&state_, d.data());
  return d;
}

// Keeps the first 16 bytes and wipes the full digest, so its other half does not linger on the
// stack.
Proof Hmac::proof() {
  Digest d = finish();
  Proof p;
  std::memcpy(p.data(), d.data(), p.size());
  sodium_memzero(d.data(), d.size());
  return p;
}

Digest hmac_sha256(ByteView key, ByteView data) { return Hmac(key).update(data).finish(); }

Digest hkdf_extract(ByteView salt, ByteView ikm) {
  // Static storage keeps the span assigned to salt valid after this function's first line.
  static constexpr std::array<std::uint8_t, digest_size> zero_salt{};
  if (salt.empty()) salt = zero_salt;
  return hmac_sha256(salt, ikm);
}

bool hkdf_expand(const Digest& prk, ByteView info, std::span<std::uint8_t> out) {
  // The block counter i is one byte running 1..255, so 255 blocks of 32 bytes is the most expand
  // can produce.
  if (out.size() > 255 * digest_size) return false;
  Digest t;
  std::size_t t_len = 0, done = 0;
  // T(0) is empty (t_len 0), and each later block is HMAC(prk, T(i-1) || info || i). For 64 bytes
  // out there are two rounds: block 1 fills 0..31 and block 2 fills 32..63. An empty out runs no
  // round and still returns true.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    Hmac h(prk);
    h.update(ByteView(t.data(), t_len)).update(info).update(ByteView(&i, 1));
    t = h.finish();
    t_len = t.size();
    std::size_t take = std::min(out.size() - done, t.size());
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  sodium_memzero(t.data(), t.size());
  return true;
}

bool hkdf(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  Digest prk = hkdf_extract(salt, ikm);
  bool ok = hkdf_expand(prk, info, out);
  sodium_memzero(prk.data(), prk.size());
  return ok;
}

// ---------------------------------------------------------------------------
// X25519
// ---------------------------------------------------------------------------

std::optional<Key> x25519(const Key& secret, const PublicKey& point) {
  init();
  Key shared;
  // crypto_scalarmult fails (-1) when the result is all zeros; check the
  // bytes ourselves too, constant-time.
  int rc = crypto_scalarmult(shared.data(), secret.data(), point.data());
  if (rc != 0 || sodium_is_zero(shared.data(), shared.size())) {
    // Wipes whatever the rejected multiplication wrote before reporting absence.
    sodium_memzero(shared.data(), shared.size());
    return std::nullopt;
  }
  return shared;
}

PublicKey x25519_base(const Key& secret) {
  init();
  PublicKey p;
  crypto_scalarmult_base(p.data(), secret.data());
  return p;
}

// ---------------------------------------------------------------------------
// Build
// ---------------------------------------------------------------------------

Build::~Build() { sodium_memzero(key_.data(), key_.size()); }

std::optional<Build> Build::from_hex(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 2 * key_size) return std::nullopt;
  Key key;
  for (std::size_t i = 0; i < key_size; ++i) {
    // A negative hex_value marks a non-hex character, and the partial key is then wiped. Each pair
    // is high nibble then low, so "a7" gives hi 10, lo 7 and byte 0xa7.
    int hi = text::hex_value(text[2 * i]), lo = text::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      sodium_memzero(key.data(), key.size());
      return std::nullopt;
    }
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  Build b(key);
  // The local copy is wiped once b holds its own copy of the key.
  sodium_memzero(key.data(), key.size());
  return b;
}

std::string Build::id() const {
  init();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, view(build_id_label).data(), build_id_label.size());
  crypto_hash_sha256_update(&st, key_.data(), key_.size());
  Digest d;
  crypto_hash_sha256_final(&st, d.data());
  return text::to_hex(std::span(d).first(4));
}

Hmac Build::mac(std::string_view label, std::initializer_list<ByteView> parts) const {
  Hmac h(key_);
  h.update(label);
  for (ByteView p : parts) h.update(p);
  return h;
}

Proof Build::connect_proof(std::uint64_t token, const PublicKey& client_public) const {
  auto t = be64(token);
  // The be64 temporary lives until the full expression ends, so the view of it in the initializer
  // list stays valid through mac and proof.
  return mac(build_settings::connect_label, {t, client_public}).proof();
}

Proof Build::accept_proof(std::uint64_t token, std::uint32_t id, const PublicKey& client_public,
                          const PublicKey& server_public) const {
  auto t = be64(token);
  auto i = be32(id);
  return mac(build_settings::accept_label, {t, i, client_public, server_public}).proof();
}

bool Build::verify_connect(std::uint64_t token, const PublicKey& client_public, ByteView proof) const {
  // The length check comes first because sodium_memcmp reads exactly proof_size bytes from proof.
  if (proof.size() != proof_size) return false;
  Proof expected = connect_proof(token, client_public);
  return sodium_memcmp(expected.data(), proof.data(), proof_size) == 0;
}

bool Build::verify_accept(std::uint64_t token, std::uint32_t id, const PublicKey& client_public,
                          const PublicKey& server_public, ByteView proof) const {
  if (proof.size() != proof_size) return false;
  Proof expected = accept_proof(token, id, client_public, server_public);
  return sodium_memcmp(expected.data(), proof.data(), proof_size) == 0;
}

// ---------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------

std::optional<Handshake> Handshake::generate() {
  Handshake h;
  if (!random_bytes(h.secret_)) return std::nullopt;  // h wipes itself
  // X25519 clamps the scalar itself, so the raw random bytes serve directly as the secret.
  h.public_ = x25519_base(h.secret_);
  return h;
}

Handshake Handshake::from_secret(const Key& secret) {
  Handshake h;
  h.secret_ = secret;
  h.public_ = x25519_base(secret);
  return h;
}

Handshake::Handshake(Handshake&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

Handshake& Handshake::operator=(Handshake&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

Handshake::~Handshake() { sodium_memzero(secret_.data(), secret_.size()); }

// ---------------------------------------------------------------------------
// Key derivation and sessions
// ---------------------------------------------------------------------------

std::array<std::uint8_t, 64> derive(const Build& build, const Key& shared, std::uint64_t token, std::uint32_t id,
                                    const PublicKey& client_public, const PublicKey& server_public) {
  // Layout: the label, then token (8), id (4), client key (32) and server key (32), each copied at
  // p with p advanced past it.
  constexpr std::size_t label_len = build_settings::session_label.size();
  std::array<std::uint8_t, label_len + 8 + 4 + 32 + 32> info;
  std::uint8_t* p = info.data();
  std::memcpy(p, build_settings::session_label.data(), label_len);
  p += label_len;
  auto t = be64(token);
  std::memcpy(p, t.data(), 8);
  p += 8;
  auto i = be32(id);
  std::memcpy(p, i.data(), 4);
  p += 4;
  std::memcpy(p, client_public.data(), 32);
  p += 32;
  std::memcpy(p, server_public.data(), 32);
  std::array<std::uint8_t, 64> okm;
  // The build key is the salt and the shared secret the input key. 64 bytes is far below the 255 *
  // 32 limit, so hkdf returns true here.
  hkdf(build.key(), shared, info, okm);
  return okm;
}

namespace {

std::optional<Session> make_session(Role role, const Handshake& own, const Build& build, const PublicKey& peer_public,
                                    std::uint64_t token, std::uint32_t id) {
  std::optional<Key> shared = x25519(own.secret(), peer_public);
  if (!shared) return std::nullopt;
  // Both ends pass the public keys to derive in client-then-server order, whatever their role, so
  // both compute the same 64 bytes. The peer's key fills whichever slot the own role does not.
  const PublicKey& client_public = role == Role::server ? peer_public : own.public_key();
  const PublicKey& server_public = role == Role::server ? own.public_key() : peer_public;
  auto okm = derive(build, *shared, token, id, client_public, server_public);
  sodium_memzero(shared->data(), shared->size());
  Key c2s, s2c;
  std::memcpy(c2s.data(), okm.data(), 32);
  std::memcpy(s2c.data(), okm.data() + 32, 32);
  sodium_memzero(okm.data(), okm.size());
  // The server sends with s2c and receives with c2s, and the client does the reverse. Each side's
  // send key is therefore the other side's receive key.
  Session s = role == Role::server ? Session::from_keys(role, s2c, c2s) : Session::from_keys(role, c2s, s2c);
  sodium_memzero(c2s.data(), c2s.size());
  sodium_memzero(s2c.data(), s2c.size());
  return s;
}

}  // namespace

std::optional<Session> Session::server(const Handshake& handshake, const Build& build, const PublicKey& client_public,
                                       std::uint64_t token, std::uint32_t id) {
  return make_session(Role::server, handshake, build, client_public, token, id);
}

std::optional<Session> Session::client(const Handshake& handshake, const Build& build, const PublicKey& server_public,
                                       std::uint64_t token, std::uint32_t id) {
  return make_session(Role::client, handshake, build, server_public, token, id);
}

Session Session::from_keys(Role role, const Key& send_key, const Key& receive_key) {
  init();
  Session s;
  s.role_ = role;
  s.send_key_ = send_key;
  s.receive_key_ = receive_key;
  return s;
}

Session::Session(Session&& o) noexcept
    : send_key_(o.send_key_),
      receive_key_(o.receive_key_),
      send_counter_(o.send_counter_),
      window_{o.window_[0], o.window_[1]},
      seen_any_(o.seen_any_),
      highest_received_(o.highest_received_),
      role_(o.role_) {
  // Only the keys are wiped; the counters and window stay in the moved-from session.
  o.wipe();
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    send_key_ = o.send_key_;
    receive_key_ = o.receive_key_;
    send_counter_ = o.send_counter_;
    window_[0] = o.window_[0];
    window_[1] = o.window_[1];
    seen_any_ = o.seen_any_;
    highest_received_ = o.highest_received_;
    role_ = o.role_;
    o.wipe();
  }
  return *this;
}

Session::~Session() { wipe(); }

void Session::wipe() {
  sodium_memzero(send_key_.data(), send_key_.size());
  sodium_memzero(receive_key_.data(), receive_key_.size());
}

bool Session::seal_into(ByteView p, std::size_t h, Bytes& out) {
  // The counter 0xFFFFFFFF is never used, so one key seals at most 2^32 - 1 datagrams. On refusal,
  // out is left as it was.
  if (send_counter_ == 0xFFFFFFFFu) return false;
  const std::uint32_t c = send_counter_++;
  const std::size_t n = p.size();
  // When h exceeds n, the whole plaintext goes in clear and the encrypted body is empty.
  const std::size_t clear = std::min(h, n);
  out.resize(n + seal_overhead);
  std::uint8_t* o = out.data();
  if (clear) std::memcpy(o, p.data(), clear);
  auto cb = be32(c);
  // Example: n = 30 and h = 10 give 50 bytes out: 10 clear, 4 counter, 20 ciphertext at o+14 and a
  // 16-byte tag at o+34.
  std::memcpy(o + clear, cb.data(), 4);
  auto nonce = nonce_of(cb.data());
  const std::size_t body = n - clear;
  unsigned long long tag_len = 0;
  // The associated data is the clear part and the counter already written at o, so altering either
  // makes the tag check fail on open.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(o + clear + 4, o + clear + 4 + body, &tag_len, p.data() + clear,
                                                     body, o, clear + 4, nullptr, nonce.data(), send_key_.data());
  return true;
}

std::optional<Bytes> Session::seal(ByteView p, std::size_t h) {
  Bytes out;
  if (!seal_into(p, h, out)) return std::nullopt;
  return out;
}

bool Session::open_into(ByteView d, std::size_t h, Bytes& out) {
  const std::size_t m = d.size();
  // The datagram needs h header bytes plus 20 for counter and tag. Testing h > m first keeps m - h
  // from wrapping.
  if (h > m || m - h < seal_overhead) return false;
  const std::uint8_t* cb = d.data() + h;
  const std::uint32_t c =
      std::uint32_t(cb[0]) << 24 | std::uint32_t(cb[1]) << 16 | std::uint32_t(cb[2]) << 8 | std::uint32_t(cb[3]);
  std::uint32_t k = 0;
  // Example: with highest 200, counter 190 gives k = 10, which is bit 10 of word 0. Counter 60
  // gives k = 140, outside the window, and is refused. A counter whose bit is already set is a
  // replay.
  const bool old = seen_any_ && c <= highest_received_;
  if (old) {
    k = highest_received_ - c;
    if (k >= 128) return false;
    if (window_[k / 64] >> (k % 64) & 1) return false;
  }
  const std::size_t body = m - h - seal_overhead;
  out.resize(body);
  auto nonce = nonce_of(cb);
  // The replay checks run before decryption, but the window changes only after the tag verifies,
  // so a forged datagram cannot mark a counter as seen. The associated data is the first h + 4
  // bytes: header and counter together.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, d.data() + h + 4, body,
                                                         d.data() + m - tag_size, d.data(), h + 4, nonce.data(),
                                                         receive_key_.data()) != 0)
    return false;
  if (old) {
    window_[k / 64] |= std::uint64_t(1) << (k % 64);
  } else {
    // A first datagram shifts by 128, which clears the window. Otherwise, with highest 100,
    // counter 103 shifts by 3: bit 0 (counter 100) moves to bit 3, and bit 0 is then set for 103.
    const std::uint32_t shift = seen_any_ ? c - highest_received_ : 128;
    if (shift >= 128) {
      window_[0] = window_[1] = 0;
    } else if (shift >= 64) {
      window_[1] = window_[0] << (shift - 64);
      window_[0] = 0;
    } else if (shift > 0) {
      // The branches above keep shift within 1..63, because shifting a 64-bit word by 64 would be
      // undefined.
      window_[1] = window_[1] << shift | window_[0] >> (64 - shift);
      window_[0] <<= shift;
    }
    window_[0] |= 1;
    highest_received_ = c;
    seen_any_ = true;
  }
  return true;
}

std::optional<Bytes> Session::open(ByteView d, std::size_t h) {
  Bytes out;
  if (!open_into(d, h, out)) return std::nullopt;
  return out;
}

}  // namespace tarvo2::protocol::crypto
