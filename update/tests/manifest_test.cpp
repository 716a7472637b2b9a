/*
 * Tests the release manifest module: parsing of dotted versions, parsing of the line-based
 * manifest text (a fixed header line, a version line, then asset lines), hex decoding, and Ed25519
 * signature checks. The parse tests feed literal texts and compare either the parsed fields or the
 * exact error text, so any change to an error message must be matched here. The verify tests sign
 * with a harness Signer that prepends the build's manifest context, then alter the signature, key
 * or bytes and expect each change to be refused.
 */
#include "manifest.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tarvo2::update::manifest {
namespace {

using harness::Signer;

// Views the text's bytes as unsigned without copying, so the span is valid only while `text`
// lives; verify takes bytes in this form.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Version, ParsesOnlyThreeShortDecimalNumbers) {
  struct Case {
    std::string_view text;
    std::optional<Version> expected;
  };
  // Each part takes up to nine decimal digits with leading zeros allowed, so "999999999" passes
  // and the ten-digit "1234567890" fails; signs, spaces and empty parts are refused.
  const Case cases[] = {
      {"0.3.3", Version{0, 3, 3}},
      {"000000001.02.3", Version{1, 2, 3}},
      {"999999999.0.4294967", Version{999999999, 0, 4294967}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.a.3", std::nullopt},
      {"1234567890.0.0", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"+1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Version::parse(c.text), c.expected) << c.text;
}

TEST(Version, OrdersNumericallyAndDisplaysDotted) {
  EXPECT_GT(*Version::parse("0.10.0"), *Version::parse("0.9.9"));
  EXPECT_GT(*Version::parse("1.0.0"), *Version::parse("0.99.99"));
  EXPECT_GT(*Version::parse("0.3.10"), *Version::parse("0.3.9"));
  EXPECT_EQ(*Version::parse("00.3.03"), *Version::parse("0.3.3"));
  EXPECT_EQ(Version::parse("007.010.0")->to_string(), "7.10.0");
}

// The two halves of digest_a differ only in letter case, so reading it as the same bytes shows
// that digests are accepted in either case.
constexpr std::string_view digest_a = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
constexpr std::string_view digest_b = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(Manifest, ReadsAssetsAndIgnoresOtherLines) {
  // Of the five asset lines only two are kept: the unknown platform, the doubled space and the
  // fifth field each make a line ignored rather than an error. "+5" is read as size 5. The last
  // line has no newline and still counts.
  const std::string text = std::string("tarvo2 release 1\n") +
                           "version 0.4.0\n"
                           "\n"
                           "# a comment\n"
                           "asset macos tarvo2.zip 5 " +
                           std::string(digest_b) + "\n" + "asset  linux x.zip 5 " + std::string(digest_b) + "\n" +
                           "asset linux tarvo2-server_0.4.0.zip +5 " + std::string(digest_a) + "\n" +
                           "asset windows tarvo2-server_0.4.0-win.zip 1073741824 " + std::string(digest_b) +
                           " extra\n" + "asset windows w.zip 1073741824 " + std::string(digest_b);
  const auto manifest = Manifest::parse(text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, (Version{0, 4, 0}));
  ASSERT_EQ(manifest->assets.size(), 2u);
  const Asset& linux = manifest->assets[0];
  EXPECT_EQ(linux.platform, Platform::Linux);
  EXPECT_EQ(linux.name, "tarvo2-server_0.4.0.zip");
  EXPECT_EQ(linux.size, 5u);
  EXPECT_EQ(linux.sha256[0], 0x00);
  EXPECT_EQ(linux.sha256[10], 0xaa);
  EXPECT_EQ(linux.sha256[31], 0xff);
  // The windows line carrying "extra" was skipped, so w.zip is the only windows asset; 1073741824
  // is accepted here while the error cases show that 1073741825 is refused.
  EXPECT_EQ(manifest->asset_for(Platform::Windows)->name, "w.zip");
  EXPECT_EQ(manifest->asset_for(Platform::Windows)->size, 1073741824u);

  // Carriage-return line ends read the same.
  std::string crlf;
  // Puts '\r' before each '\n'; the final line has no newline, so it gets no '\r'.
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto again = Manifest::parse(crlf);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->version, manifest->version);
  ASSERT_EQ(again->assets.size(), 2u);
  EXPECT_EQ(again->assets[0].name, linux.name);
  EXPECT_EQ(again->assets[0].sha256, linux.sha256);
  EXPECT_EQ(again->assets[1].name, "w.zip");

  // A manifest with only the header and version lines is valid and yields no assets.
  const auto bare = Manifest::parse("tarvo2 release 1\nversion 1.2.3\n");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->assets.empty());
}

TEST(Manifest, ReportsEachFaultWithItsText) {
  const std::string head = "tarvo2 release 1\nversion 0.4.0\n";
  const std::string good = " 10 " + std::string(digest_a);
  struct Case {
    std::string text;
    std::string error;
  };
  // The header must be the exact first line, and the version line must follow at once, in
  // lowercase with a single space. The duplicate-platform check comes before the name, size and
  // digest checks. Sizes of zero, negative, over 1073741824, past 64 bits, with two signs or with
  // a suffix all fail. Digests of 63, 62 or 65 characters, or with a non-hex character, fail.
  const std::vector<Case> cases = {
      {"", "not a release manifest"},
      {"tarvo2 release 1 \nversion 0.4.0\n", "not a release manifest"},
      {"tarvo2 release 2\nversion 0.4.0\n", "not a release manifest"},
      {"\ntarvo2 release 1\nversion 0.4.0\n", "not a release manifest"},
      {"tarvo2 release 1", "the manifest names no version"},
      {"tarvo2 release 1\nversion 0.4\n", "the manifest names no version"},
      {"tarvo2 release 1\nversion 0.4.0.1\n", "the manifest names no version"},
      {"tarvo2 release 1\nversion 0.4.x\n", "the manifest names no version"},
      {"tarvo2 release 1\nversion 1234567890.0.0\n", "the manifest names no version"},
      {"tarvo2 release 1\nversion  0.4.0\n", "the manifest names no version"},
      {"tarvo2 release 1\nVersion 0.4.0\n", "the manifest names no version"},
      {"tarvo2 release 1\n\nversion 0.4.0\n", "the manifest names no version"},
      // The second linux line is reported as a duplicate even though it is
      // broken in every other way too.
      {head + "asset linux a.zip" + good + "\nasset linux .bad 0 zz\n", "the manifest names two linux zips"},
      {head + "asset windows a.zip" + good + "\nasset linux b.zip" + good + "\nasset windows c.zip" + good + "\n",
       "the manifest names two windows zips"},
      {head + "asset linux .hidden.zip" + good, "the manifest names an invalid file: .hidden.zip"},
      {head + "asset linux a/b.zip" + good, "the manifest names an invalid file: a/b.zip"},
      {head + "asset linux a%2fb.zip" + good, "the manifest names an invalid file: a%2fb.zip"},
      {head + "asset linux " + std::string(129, 'a') + good,
       "the manifest names an invalid file: " + std::string(129, 'a')},
      {head + "asset linux a.zip 0 " + std::string(digest_a), "invalid size for a.zip"},
      {head + "asset linux a.zip -1 " + std::string(digest_a), "invalid size for a.zip"},
      {head + "asset linux a.zip 1073741825 " + std::string(digest_a), "invalid size for a.zip"},
      {head + "asset linux a.zip 18446744073709551616 " + std::string(digest_a), "invalid size for a.zip"},
      {head + "asset linux a.zip ++5 " + std::string(digest_a), "invalid size for a.zip"},
      {head + "asset linux a.zip 5k " + std::string(digest_a), "invalid size for a.zip"},
      {head + "asset linux a.zip 5 " + std::string(digest_a.substr(1)), "invalid SHA-256 for a.zip"},
      {head + "asset linux a.zip 5 " + std::string(digest_a) + "0", "invalid SHA-256 for a.zip"},
      {head + "asset linux a.zip 5 " + std::string(digest_a.substr(2)) + "0g", "invalid SHA-256 for a.zip"},
      {head + "asset linux a.zip 5 " + std::string(digest_a.substr(2)), "invalid SHA-256 for a.zip"},
  };
  for (const auto& c : cases) {
    const auto parsed = Manifest::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // The longest name and a name with every allowed kind of character pass.
  EXPECT_TRUE(Manifest::parse(head + "asset linux " + std::string(128, 'a') + good));
  // Upper-case letters, digits, '-', '_' and '.' inside the name pass, in contrast to the leading
  // dot, '/' and '%' refused above.
  EXPECT_TRUE(Manifest::parse(head + "asset linux Tarvo2-server_0.4.0.ZIP" + good));
}

TEST(Unhex, DecodesPairsOfEitherCase) {
  EXPECT_EQ(unhex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(unhex("00fF7a"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(unhex("abc"), std::nullopt);
  EXPECT_EQ(unhex("zz"), std::nullopt);
  EXPECT_EQ(unhex(" 00"), std::nullopt);
  EXPECT_EQ(unhex("0x"), std::nullopt);
}

class Verify : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test signs with a fresh key pair.
  const std::string manifest = "tarvo2 release 1\nversion 0.4.0\n";
  Signer signer;
};

TEST_F(Verify, AcceptsTheSignatureOverContextAndBytes) {
  const std::string signature = signer.sign(manifest);
  // sign prepends build_settings::manifest_context, so this passes only if verify prepends the
  // same context to the bytes; whitespace around the signature text is ignored.
  EXPECT_TRUE(verify(signer.public_key, bytes_of(manifest), signature));
  EXPECT_TRUE(verify(signer.public_key, bytes_of(manifest), signature + "\n"));
  EXPECT_TRUE(verify(signer.public_key, bytes_of(manifest), " \t" + signature + "\r\n"));
}

TEST_F(Verify, RejectsWrongSignaturesKeysAndTexts) {
  const std::string signature = signer.sign(manifest);
  // Signed without the context, or over other bytes, or by another key.
  EXPECT_FALSE(verify(signer.public_key, bytes_of(manifest), signer.sign_raw("", manifest)));
  EXPECT_FALSE(verify(signer.public_key, bytes_of(manifest + " "), signature));
  // A newly made Signer holds a different key pair, so its public key cannot accept this
  // signature.
  EXPECT_FALSE(verify(Signer().public_key, bytes_of(manifest), signature));
  // Malformed signature texts.
  EXPECT_FALSE(verify(signer.public_key, bytes_of(manifest), signature.substr(2)));
  EXPECT_FALSE(verify(signer.public_key, bytes_of(manifest), signature + "00"));
  EXPECT_FALSE(verify(signer.public_key, bytes_of(manifest), ""));
  std::string broken = signature;
  broken[5] = 'x';
  EXPECT_FALSE(verify(signer.public_key, bytes_of(manifest), broken));
}

TEST_F(Verify, IsStrict) {
  // S + L, where L is the order of the base point: the same signature in a
  // non-canonical encoding, which a lax verifier accepts.
  auto raw = *unhex(signer.sign(manifest));
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = raw[32 + i] + order[i] + carry;
    raw[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A zero carry means the sum still fits in 32 bytes, so the altered signature keeps its length
  // and fails only through strictness.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify(signer.public_key, bytes_of(manifest), harness::to_hex(raw.data(), 64)));

  // The identity point as key with R = identity and S = 0 "verifies" any
  // message under a lax check; a small-order key must fail.
  PublicKey identity{};
  identity[0] = 1;
  // The forged signature holds the same encoding as the key in its first half and leaves its
  // second half all zero.
  std::array<std::uint8_t, 64> forged{};
  forged[0] = 1;
  EXPECT_FALSE(verify(identity, bytes_of(manifest), harness::to_hex(forged.data(), 64)));
  // A key that is not a curve point.
  PublicKey not_a_point;
  not_a_point.fill(0xff);
  EXPECT_FALSE(verify(not_a_point, bytes_of(manifest), signer.sign(manifest)));
}

}  // namespace
}  // namespace tarvo2::update::manifest
