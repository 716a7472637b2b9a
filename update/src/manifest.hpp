// Release manifests: versions, the signed manifest text and its signature.
//
// A manifest names a release's version and, per platform, the one zip
// archive of the release with its size and SHA-256. The text is signed with
// Ed25519 over the build's 24-byte manifest context followed by the
// manifest's bytes exactly as downloaded. Nothing here touches the file
// system or the network.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2::update::manifest {

// major.minor.patch, ordered numerically field by field.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // Three decimal numbers of 1 to 9 ASCII digits each (leading zeros
  // allowed) joined by "."; nothing before, between or after.
  static std::optional<Version> parse(std::string_view text);
  // "major.minor.patch" in decimal.
  std::string to_string() const;

  friend auto operator<=>(const Version&, const Version&) = default;
};

enum class Platform { Linux, Windows };

// "linux" or "windows".
std::string_view platform_name(Platform platform);

inline constexpr std::uint64_t max_asset_size = 1073741824;  // 2^30
inline constexpr std::size_t max_asset_name = 128;

using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

// One downloadable release archive.
struct Asset {
  Platform platform = Platform::Linux;
  std::string name;        // 1..128 of [A-Za-z0-9._-], not beginning with "."
  std::uint64_t size = 0;  // 1..2^30
  Digest sha256{};
};

struct Manifest {
  Version version;
  std::vector<Asset> assets;  // file order, at most one per platform

  // Parses a manifest; the error is one of the fixed texts of this module.
  static std::expected<Manifest, std::string> parse(std::string_view text);

  // The asset for `platform`, or nullptr.
  const Asset* asset_for(Platform platform) const;
};

// True when `name` may be used as a release file name: 1 to 128 characters,
// each an ASCII letter or digit, "-", "." or "_", not beginning with ".".
// Such a name is a plain file name and a plain URL path segment.
bool valid_name(std::string_view name);

// Decodes pairs of hexadecimal digits (either case). Absent for an odd
// length or any other character.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);

// Strict Ed25519 check of `signature_text` (128 hexadecimal digits, with
// whitespace around them ignored) over the build's manifest context
// followed by `manifest_bytes`. Non-canonical signatures, keys that are not
// valid points and small-order keys fail.
bool verify(const PublicKey& update_key, std::span<const std::uint8_t> manifest_bytes, std::string_view signature_text);

}  // namespace tarvo2::update::manifest

namespace tarvo2::update {
using manifest::Asset;
using manifest::Digest;
using manifest::Manifest;
using manifest::Platform;
using manifest::PublicKey;
using manifest::Version;
}  // namespace tarvo2::update
