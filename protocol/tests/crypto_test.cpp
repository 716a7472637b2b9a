/*
 * Tests the crypto layer: SHA-256, HMAC, HKDF and X25519 against known vectors; the build key's
 * hex parsing, id and proofs; key derivation; handshake agreement into two sessions; and the
 * sealed packet format with its counter, size and replay rules. Sessions come either from a real
 * handshake or from fixed keys through Pair. Sealed packets are read back by the peer session and
 * once by libsodium directly. Some expected hex values hold only while the build settings keep
 * their default labels, so those checks are skipped otherwise.
 */
#include "crypto.hpp"
#include "ascii.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "build_settings.hpp"

using namespace tarvo2::protocol::crypto;

namespace {

// Reads two hex digits per byte and drops a trailing odd digit.
Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
  // memcpy copies N bytes, so the hex must hold at least 2N digits.
  Bytes b = unhex(hex);
  std::array<std::uint8_t, N> a{};
  std::memcpy(a.data(), b.data(), N);
  return a;
}

// Bytes from, from + 1, up to to - 1; the end is excluded.
Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

Key key_of(int start) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

// Reference values were computed with these labels, so checks on them run only when the build
// settings keep these.
bool default_labels() {
  return tarvo2::build_settings::connect_label == "tarvo2 connect" &&
         tarvo2::build_settings::accept_label == "tarvo2 accept" &&
         tarvo2::build_settings::session_label == "tarvo2 session keys";
}

// A server and a client session over the same keys.
struct Pair {
  // The same two keys in swapped order, so what server seals client opens, and the other way
  // round.
  Session server = Session::from_keys(Role::server, key_of(1), key_of(100));
  Session client = Session::from_keys(Role::client, key_of(100), key_of(1));
};

// Forces the counter the next seal uses, so tests can make packets at chosen counters; the seal
// must succeed because its result is dereferenced.
Bytes seal_with_counter(Session& s, std::uint32_t counter, ByteView plain) {
  s.set_send_counter(counter);
  return *s.seal(plain, 8);
}

}  // namespace

TEST(Crypto, LabelLengths) {
  // The labels may come from the build, but this test fixes their lengths.
  EXPECT_EQ(tarvo2::build_settings::connect_label.size(), 14u);
  EXPECT_EQ(tarvo2::build_settings::accept_label.size(), 13u);
  EXPECT_EQ(tarvo2::build_settings::session_label.size(), 19u);
  EXPECT_EQ(build_id_label.size(), 15u);
}

TEST(Crypto, Sha256AndHmac) {
  const std::string abc = "abc";
  EXPECT_EQ(tarvo2::text::to_hex(sha256(ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  auto d = hmac_sha256(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                       ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(tarvo2::text::to_hex(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Incremental updates give the same result.
  Hmac h(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  // update returns the Hmac itself, so calls chain, and splitting the data anywhere must not
  // change the digest.
  h.update(std::string_view("what do ya ")).update(std::string_view("want for nothing?"));
  EXPECT_EQ(h.finish(), d);
}

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256).
TEST(Crypto, HkdfRfc5869Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), Bytes{}, Bytes{}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Each case checks the two steps apart and the one-call hkdf, which must give the same output.
    Digest prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(tarvo2::text::to_hex(prk), c.prk);
    Bytes okm(c.length);
    ASSERT_TRUE(hkdf_expand(prk, c.info, okm));
    EXPECT_EQ(tarvo2::text::to_hex(okm), c.okm);
    Bytes okm2(c.length);
    ASSERT_TRUE(hkdf(c.salt, c.ikm, c.info, okm2));
    EXPECT_EQ(okm2, okm);
  }
  Digest prk{};
  // Expand gives at most 255 blocks of 32 bytes, 8160 bytes in all; one more byte is refused.
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_expand(prk, {}, too_long));
  Bytes longest(255 * 32);
  EXPECT_TRUE(hkdf_expand(prk, {}, longest));
}

// RFC 7748, section 6.1.
TEST(Crypto, X25519Rfc7748) {
  auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(tarvo2::text::to_hex(x25519_base(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(tarvo2::text::to_hex(x25519_base(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its secret with the other's public key, and both reach the same value.
  auto shared = x25519(alice, x25519_base(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(tarvo2::text::to_hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519(bob, x25519_base(alice)), shared);
  // Low-order points give an all-zero result: not contributory.
  PublicKey zero{}, one{};
  one[0] = 1;
  EXPECT_FALSE(x25519(alice, zero));
  EXPECT_FALSE(x25519(alice, one));
}

TEST(Crypto, BuildFromHex) {
  const std::string good = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  // Accepts 64 digits in either case with surrounding whitespace ignored; one digit short or over,
  // a non-hex digit or a space inside is refused.
  auto b = Build::from_hex(good);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->key(), key_of(0));
  EXPECT_TRUE(Build::from_hex(" \t\n" + good + " \r\n"));
  EXPECT_FALSE(Build::from_hex(good.substr(1)));  // 63 digits
  EXPECT_FALSE(Build::from_hex(good + "0"));      // 65 digits
  EXPECT_FALSE(Build::from_hex(good.substr(0, 62) + "g0"));
  EXPECT_FALSE(Build::from_hex(good.substr(0, 31) + " " + good.substr(32)));
  EXPECT_FALSE(Build::from_hex(""));
  EXPECT_EQ(Build().key(), Key{});
}

TEST(Crypto, BuildId) {
  // The id is fixed per key and is compared against stored values.
  EXPECT_EQ(Build(key_of(0)).id(), "46aa6a0e");
  EXPECT_EQ(Build().id(), "9a7afd5c");
}

TEST(Crypto, Proofs) {
  const Build build(key_of(0));
  const std::uint64_t token = 0x0102030405060708ull;
  const std::uint32_t id = 0x0A0B0C0D;
  const PublicKey client = key_of(0x40), server = key_of(0x80);
  // The connect proof binds the token and the client key; the accept proof adds the id and the
  // server key.
  Proof connect = build.connect_proof(token, client);
  Proof accept = build.accept_proof(token, id, client, server);
  if (default_labels()) {
    EXPECT_EQ(tarvo2::text::to_hex(connect), "58bde22c3b7737f10dcf0d9cc018a3da");
    EXPECT_EQ(tarvo2::text::to_hex(accept), "295769ca7594210881200346f7129818");
  }
  auto t = be64(token);
  // A connect proof is the build's mac over the connect label, the token as big-endian bytes and
  // the client key, taken as a proof.
  EXPECT_EQ(build.mac(tarvo2::build_settings::connect_label, {t, client}).proof(), connect);

  // Verification fails on any change to the token, the key or the build key, on any single flipped
  // bit, and on proofs that are one byte short, one byte long or empty.
  EXPECT_TRUE(build.verify_connect(token, client, connect));
  EXPECT_FALSE(build.verify_connect(token + 1, client, connect));
  EXPECT_FALSE(build.verify_connect(token, server, connect));
  EXPECT_FALSE(Build(key_of(1)).verify_connect(token, client, connect));
  for (std::size_t i = 0; i < 16; ++i) {
    Proof bad = connect;
    bad[i] ^= 0x01;
    EXPECT_FALSE(build.verify_connect(token, client, bad));
  }
  Bytes p15(connect.begin(), connect.end() - 1), p17(connect.begin(), connect.end());
  p17.push_back(0);
  EXPECT_FALSE(build.verify_connect(token, client, p15));
  EXPECT_FALSE(build.verify_connect(token, client, p17));
  EXPECT_FALSE(build.verify_connect(token, client, {}));

  EXPECT_TRUE(build.verify_accept(token, id, client, server, accept));
  EXPECT_FALSE(build.verify_accept(token, id + 1, client, server, accept));
  EXPECT_FALSE(build.verify_accept(token, id, client, server, p15));
}

TEST(Crypto, DeriveLayout) {
  // derive lays out 64 bytes from the build, the shared value, token, id and both public keys.
  if (!default_labels()) GTEST_SKIP() << "reference computed with the default labels";
  auto okm = derive(Build(key_of(0)), key_of(0xC0), 0x0102030405060708ull, 0x0A0B0C0D, key_of(0x40), key_of(0x80));
  EXPECT_EQ(tarvo2::text::to_hex(okm),
            "c5fb61ee7312df7a832e14a37f60a14bfb255f6ffb06cf8f25d5efddeddb5e5c"
            "fbc5a1a633a025c1ba08040b1ec48ea71f278cd0aafd8404528cd226740b62c1");
}

TEST(Crypto, HandshakeAndSessions) {
  const Build build(key_of(7));
  auto server_hs = Handshake::generate();
  auto client_hs = Handshake::generate();
  ASSERT_TRUE(server_hs && client_hs);
  // The public key is the secret times the base point.
  EXPECT_EQ(server_hs->public_key(), x25519_base(server_hs->secret()));
  EXPECT_NE(server_hs->public_key(), client_hs->public_key());

  auto server = Session::server(*server_hs, build, client_hs->public_key(), 99, 5);
  auto client = Session::client(*client_hs, build, server_hs->public_key(), 99, 5);
  ASSERT_TRUE(server && client);
  EXPECT_EQ(server->role(), Role::server);
  EXPECT_EQ(client->role(), Role::client);
  // Each session sends under the key the other receives with, and the two directions use different
  // keys.
  EXPECT_EQ(server->send_key(), client->receive_key());
  EXPECT_EQ(server->receive_key(), client->send_key());
  EXPECT_NE(server->send_key(), server->receive_key());

  // receive_key = okm[0..32] (client to server), send_key = okm[32..64].
  auto shared = x25519(server_hs->secret(), client_hs->public_key());
  auto okm = derive(build, *shared, 99, 5, client_hs->public_key(), server_hs->public_key());
  EXPECT_TRUE(std::equal(okm.begin(), okm.begin() + 32, server->receive_key().begin()));
  EXPECT_TRUE(std::equal(okm.begin() + 32, okm.end(), server->send_key().begin()));

  Bytes hello{3, 1, 4, 1, 5, 9, 2, 6, 'h', 'i'};
  // With an 8-byte header, opening returns only what follows those 8 bytes, here hi.
  auto sealed = client->seal(hello, 8);
  ASSERT_TRUE(sealed);
  auto opened = server->open(*sealed, 8);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes({'h', 'i'}));
  auto back = server->seal(hello, 8);
  EXPECT_EQ(client->open(*back, 8), Bytes({'h', 'i'}));

  // Another build, token or id gives other keys.
  auto other = Session::client(*client_hs, Build(key_of(8)), server_hs->public_key(), 99, 5);
  auto other_id = Session::client(*client_hs, build, server_hs->public_key(), 99, 6);
  auto other_token = Session::client(*client_hs, build, server_hs->public_key(), 98, 5);
  // The build key, token and id all feed the derivation, so changing any one changes the keys.
  EXPECT_NE(other->send_key(), client->send_key());
  EXPECT_NE(other_id->send_key(), client->send_key());
  EXPECT_NE(other_token->send_key(), client->send_key());

  // A low-order client key: not contributory.
  EXPECT_FALSE(Session::server(*server_hs, build, PublicKey{}, 99, 5));

  // Moving wipes the source.
  Session moved = std::move(*server);
  EXPECT_EQ(server->send_key(), Key{});
  EXPECT_EQ(server->receive_key(), Key{});
  EXPECT_NE(moved.send_key(), Key{});
  Handshake h2 = std::move(*server_hs);
  EXPECT_EQ(server_hs->secret(), Key{});
}

TEST(Crypto, NoRandomSource) {
  // A source that always fails makes key generation and random_bytes fail; passing nullptr
  // restores a working source, which later tests need.
  set_random_source([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(Handshake::generate());
  std::array<std::uint8_t, 8> b;
  EXPECT_FALSE(random_bytes(b));
  set_random_source(nullptr);
  EXPECT_TRUE(random_bytes(b));
  EXPECT_TRUE(Handshake::generate());
}

TEST(Crypto, SealEightBytesGivesTwentyEight) {
  Pair p;
  Bytes plain{0x32, 0x54, 0x0F, 0x03, 1, 0, 0, 0};
  auto sealed = p.server.seal(plain, 8);
  ASSERT_TRUE(sealed);
  // 8 header bytes, a 4-byte counter, no body and a 16-byte tag: 8 + 4 + 0 + 16 = 28.
  ASSERT_EQ(sealed->size(), 28u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sealed->begin()));
  // The header is copied as it stands, and the counter follows it, starting at 0.
  EXPECT_EQ(Bytes(sealed->begin() + 8, sealed->begin() + 12), Bytes({0, 0, 0, 0}));
  auto opened = p.client.open(*sealed, 8);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Crypto, SealLayoutAndCounters) {
  Pair p;
  Bytes plain{1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 'c'};
  auto first = p.server.seal(plain, 8);
  auto second = p.server.seal(plain, 8);
  ASSERT_TRUE(first && second);
  // Every seal adds 20 bytes, the counter and the tag, so 11 plain bytes give 31.
  EXPECT_EQ(first->size(), plain.size() + 20);
  EXPECT_EQ(Bytes(first->begin() + 8, first->begin() + 12), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(Bytes(second->begin() + 8, second->begin() + 12), Bytes({0, 0, 0, 1}));
  EXPECT_EQ(p.server.send_counter(), 2u);

  // The layout, checked against libsodium directly: nonce = counter BE ||
  // 8 zero bytes, associated data = the first h + 4 bytes.
  std::array<std::uint8_t, 12> nonce{0, 0, 0, 1};
  Bytes body(3);
  // The ciphertext is the 3 bytes after the counter, and the 16-byte tag follows at offset 15.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(body.data(), nullptr, second->data() + 12, 3,
                                                               second->data() + 15, second->data(), 12, nonce.data(),
                                                               p.server.send_key().data()),
            0);
  EXPECT_EQ(body, Bytes({'a', 'b', 'c'}));

  // Big-endian counter.
  auto later = seal_with_counter(p.server, 0x01020304, plain);
  EXPECT_EQ(Bytes(later.begin() + 8, later.begin() + 12), Bytes({1, 2, 3, 4}));
  EXPECT_TRUE(p.client.open(later, 8));

  // Shorter than the header: the whole plaintext is clear.
  auto tiny = p.server.seal(Bytes{9, 9}, 8);
  ASSERT_TRUE(tiny);
  // 2 bytes, all header, plus 4 of counter and 16 of tag give 22.
  EXPECT_EQ(tiny->size(), 22u);

  // Counter exhaustion.
  p.server.set_send_counter(0xFFFFFFFE);
  EXPECT_TRUE(p.server.seal(plain, 8));
  EXPECT_EQ(p.server.send_counter(), 0xFFFFFFFFu);
  EXPECT_FALSE(p.server.seal(plain, 8));
  Bytes out{42};
  EXPECT_FALSE(p.server.seal_into(plain, 8, out));
  EXPECT_EQ(out, Bytes{42});
}

TEST(Crypto, OpenRejects) {
  Pair p;
  Bytes plain{1, 2, 3, 4, 5, 6, 7, 8, 'x', 'y'};
  Bytes sealed = *p.server.seal(plain, 8);

  // Opening with the wrong direction's key fails.
  EXPECT_FALSE(p.server.open(sealed, 8));
  // Header and counter are authenticated as well, so flipping any byte makes opening fail, and
  // failed opens leave seen_any false.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;  // header, counter, body or tag
    EXPECT_FALSE(p.client.open(bad, 8)) << i;
  }
  EXPECT_FALSE(p.client.seen_any());
  // Too short.
  for (std::size_t n = 0; n < 28; ++n)
    EXPECT_FALSE(p.client.open(ByteView(sealed.data(), std::min(n, sealed.size())), 8));
  Bytes shorter(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(p.client.open(shorter, 8));
  EXPECT_FALSE(p.client.seen_any());

  // Once, not twice.
  EXPECT_TRUE(p.client.open(sealed, 8));
  EXPECT_FALSE(p.client.open(sealed, 8));
}

TEST(Crypto, ReplayWindow) {
  Pair p;
  Bytes plain{1, 2, 3, 4, 5, 6, 7, 8, 0};
  // Packets are sealed at chosen counters and opened out of order. The window below the highest
  // counter seen is 128 wide: with 200 seen, 73 passes and 72 does not.
  Bytes c200 = seal_with_counter(p.server, 200, plain);
  Bytes c73 = seal_with_counter(p.server, 73, plain);
  Bytes c72 = seal_with_counter(p.server, 72, plain);
  EXPECT_TRUE(p.client.open(c200, 8));
  EXPECT_EQ(p.client.highest_received(), 200u);
  EXPECT_FALSE(p.client.open(c72, 8));  // distance 128
  EXPECT_TRUE(p.client.open(c73, 8));   // distance 127
  EXPECT_FALSE(p.client.open(c73, 8));  // only once
  EXPECT_EQ(p.client.highest_received(), 200u);

  Pair q;
  Bytes c10 = seal_with_counter(q.server, 10, plain);
  Bytes c11 = seal_with_counter(q.server, 11, plain);
  Bytes c12 = seal_with_counter(q.server, 12, plain);
  // Out of order within the window, each counter is accepted once, whichever arrived first.
  EXPECT_TRUE(q.client.open(c10, 8));
  EXPECT_TRUE(q.client.open(c12, 8));
  EXPECT_TRUE(q.client.open(c11, 8));
  EXPECT_FALSE(q.client.open(c11, 8));
  EXPECT_FALSE(q.client.open(c10, 8));
  EXPECT_FALSE(q.client.open(c12, 8));

  // Counter 0 is accepted first (nothing seen yet), then refused.
  Pair z;
  Bytes c0 = seal_with_counter(z.server, 0, plain);
  EXPECT_TRUE(z.client.open(c0, 8));
  EXPECT_FALSE(z.client.open(c0, 8));
  EXPECT_TRUE(z.client.seen_any());
}

// The two-word window against a plain model, over jumps across the word
// boundary and beyond the window.
TEST(Crypto, ReplayWindowModel) {
  Pair p;
  std::mt19937 rng(12345);
  std::set<std::uint32_t> accepted;
  std::uint32_t highest = 0;
  bool seen = false;
  Bytes plain{1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t base = 1000;
  // Half the counters fall within 70 of a base that moves up by 100 one time in a hundred. Four in
  // ten fall between 139 below and 20 above the highest, and the rest jump up to 299 above it, so
  // the window edge is crossed often.
  for (int i = 0; i < 20000; ++i) {
    int r = static_cast<int>(rng() % 100);
    std::int64_t c64;
    if (r < 50)
      c64 = std::int64_t(base) + rng() % 140 - 70;
    else if (r < 90)
      c64 = std::int64_t(highest) - rng() % 160 + 20;
    else
      c64 = std::int64_t(highest) + rng() % 300;
    if (r == 0) base += 100;
    if (c64 < 0 || c64 >= 0xFFFFFFFF) continue;  // 0xFFFFFFFF is never sealed
    const auto c = static_cast<std::uint32_t>(c64);
    // The model accepts when nothing has been seen yet, when the counter is above the highest, or
    // when it is less than 128 below the highest and not yet accepted.
    bool expect = !seen || c > highest || (highest - c < 128 && !accepted.contains(c));
    Bytes d = seal_with_counter(p.server, c, plain);
    ASSERT_EQ(p.client.open(d, 8).has_value(), expect) << i << " counter " << c;
    if (expect) {
      accepted.insert(c);
      // Only an accepted counter can raise the highest seen.
      if (!seen || c > highest) highest = c;
      seen = true;
    }
  }
}
