// Manifest::parse and verify on what a release host could send. Checks: a
// manifest that reads is written again from its fields and reads back the
// same; every asset keeps the rules (plain name, size, digest); and the
// signature check accepts, under a fixed test key, only the one signature
// that key makes over the manifest: no other text of the input passes,
// whatever its form.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <string>

#include "ascii.hpp"
#include "build_settings.hpp"
#include "fuzz_support.hpp"
#include "manifest.hpp"

using namespace tarvo2;
using namespace tarvo2::update;

namespace {

struct TestKey {
  PublicKey public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  TestKey() {
    FUZZ_CHECK(sodium_init() >= 0);
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
    seed.fill(0x5A);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  }
  std::array<std::uint8_t, crypto_sign_BYTES> sign(std::span<const std::uint8_t> manifest) const {
    std::vector<std::uint8_t> message(build_settings::manifest_context.begin(), build_settings::manifest_context.end());
    message.insert(message.end(), manifest.begin(), manifest.end());
    std::array<std::uint8_t, crypto_sign_BYTES> signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    return signature;
  }
};

const TestKey& test_key() {
  static const TestKey key;
  return key;
}

std::string render(const Manifest& m) {
  std::string text = "tarvo2 release 1\nversion " + m.version.to_string() + "\n";
  for (const auto& a : m.assets) {
    text += "asset " + std::string(manifest::platform_name(a.platform)) + " " + a.name + " " + std::to_string(a.size) +
            " " + tarvo2::text::to_hex(a.sha256) + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string signature_text = in.ConsumeRandomLengthString(200);
  const std::string manifest_text = in.ConsumeRemainingBytesAsString();
  const auto manifest_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(manifest_text.data()), manifest_text.size());

  // Parsing.
  auto parsed = Manifest::parse(manifest_text);
  if (parsed) {
    FUZZ_CHECK(parsed->assets.size() <= 2);
    for (const auto& a : parsed->assets) {
      FUZZ_CHECK(manifest::valid_name(a.name));
      FUZZ_CHECK(a.name.find_first_of("/\\") == std::string::npos && a.name != "..");
      FUZZ_CHECK(a.size >= 1 && a.size <= manifest::max_asset_size);
      FUZZ_CHECK(parsed->asset_for(a.platform) == &a);
    }
    auto again = Manifest::parse(render(*parsed));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->version == parsed->version && again->assets.size() == parsed->assets.size());
    for (std::size_t i = 0; i < again->assets.size(); ++i) {
      const auto& x = again->assets[i];
      const auto& y = parsed->assets[i];
      FUZZ_CHECK(x.platform == y.platform && x.name == y.name && x.size == y.size && x.sha256 == y.sha256);
    }
    FUZZ_CHECK(Version::parse(parsed->version.to_string()) == parsed->version);
  } else {
    FUZZ_CHECK(!parsed.error().empty());
  }
  if (auto v = Version::parse(manifest_text)) FUZZ_CHECK(Version::parse(v->to_string()) == *v);

  // Signatures: the input's text passes only when it spells the real one.
  const auto& key = test_key();
  const auto real = key.sign(manifest_bytes);
  if (manifest::verify(key.public_key, manifest_bytes, signature_text)) {
    std::string_view t = signature_text;
    while (!t.empty() && std::string_view(" \t\n\v\f\r").find(t.front()) != std::string_view::npos) t.remove_prefix(1);
    while (!t.empty() && std::string_view(" \t\n\v\f\r").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
    auto decoded = manifest::unhex(t);
    FUZZ_CHECK(decoded.has_value() && std::equal(decoded->begin(), decoded->end(), real.begin(), real.end()));
  }
  FUZZ_CHECK(manifest::verify(key.public_key, manifest_bytes, tarvo2::text::to_hex(real)));
  FUZZ_CHECK(manifest::verify(key.public_key, manifest_bytes, " \n" + tarvo2::text::to_hex(real) + "\r\n"));
  // A key from the input (small-order and non-canonical ones included).
  if (signature_text.size() >= 32) {
    PublicKey other;
    std::copy_n(signature_text.begin(), 32, other.begin());
    if (other != key.public_key) FUZZ_CHECK(!manifest::verify(other, manifest_bytes, tarvo2::text::to_hex(real)));
  }
  return 0;
}
