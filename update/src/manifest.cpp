/*
 * Parses and checks release manifests. The text is split into lines, and each line into
 * single-space fields. The first two lines must be the fixed header and a "version " line. Each
 * later five-field "asset" line for a known platform becomes an Asset once its name, size and hex
 * digest pass their checks, and other lines are skipped. `verify` is separate from parsing: it
 * decodes the hex signature and runs libsodium's detached Ed25519 check over the build's manifest
 * context followed by the raw manifest bytes, after making sure libsodium has been initialised
 * once per process.
 */
#include "manifest.hpp"

#include <sodium.h>

#include <charconv>
#include <mutex>

#include "ascii.hpp"
#include "build_settings.hpp"

namespace tarvo2::update::manifest {

namespace {

// The fixed texts of this module.
namespace says {
// Compared with the whole first line, so nothing may follow the header except a "\r" that
// split_lines has already dropped.
constexpr std::string_view header = "tarvo2 release 1";
constexpr std::string_view version_prefix = "version ";
constexpr std::string_view not_a_manifest = "not a release manifest";
constexpr std::string_view no_version = "the manifest names no version";
std::string two_zips(Platform platform) {
  return "the manifest names two " + std::string(platform_name(platform)) + " zips";
}
std::string invalid_file(const std::string& name) { return "the manifest names an invalid file: " + name; }
std::string invalid_size(const std::string& name) { return "invalid size for " + name; }
std::string invalid_digest(const std::string& name) { return "invalid SHA-256 for " + name; }
}  // namespace says

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits at "\n"; one "\r" right before a "\n" is not part of the line. A
// text ending in "\n" has no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // For "a\r\nb\n" the loop yields "a", then "b", and stops on the now empty text. "\n\n" yields
  // two empty lines, and a "\r" anywhere else in a line is kept.
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Splits at every single space and keeps empty fields: "a  b" gives "a", "", "b", and an empty
// line gives one empty field. Asset lines with doubled, leading or trailing spaces therefore have
// more than five fields, and Manifest::parse skips them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return fields;
}

// An optional leading "+" is stripped here because from_chars rejects it. The digit loop then
// rejects signs, spaces and anything else from_chars would stop at. "+42" gives 42, while "" and
// "+" give nothing.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value above the 64-bit maximum makes from_chars report result_out_of_range, so it is refused
  // instead of wrapping.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Called from verify, which may run on the background checking thread; call_once keeps sodium_init
// to a single run per process even if two checks overlap.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init only fails when the system has no random source; the
    // signature check needs none.
    if (sodium_init() < 0) return;
  });
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  std::uint32_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto end = text.find('.');
    if (i == 2) {
      end = text.size();
    } else if (end == std::string_view::npos) {
      return std::nullopt;
    }
    const auto number = text.substr(0, end);
    if (number.empty() || number.size() > 9) return std::nullopt;
    for (char c : number) {
      if (!is_digit(c)) return std::nullopt;
    }
    // Nine digits always fit in 32 bits.
    std::from_chars(number.data(), number.data() + number.size(), numbers[i]);
    text.remove_prefix(i == 2 ? end : end + 1);
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Any value other than Linux is named "windows".
std::string_view platform_name(Platform platform) { return platform == Platform::Linux ? "linux" : "windows"; }

bool valid_name(std::string_view name) {
  // Refusing a leading "." excludes ".", ".." and hidden names; the character set below holds no
  // path separator.
  if (name.empty() || name.size() > max_asset_name || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Each pair becomes high digit times 16 plus low digit, so "0aFF" gives 10 and 255. An empty text
// gives an empty vector rather than absence, which is why callers check the length.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = text::hex_value(text[i]);
    const int low = text::hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// Only lines with exactly five fields that begin "asset" and name "linux" or "windows" count; any
// other line after the version, blank ones included, is ignored. A second asset for the same
// platform is an error, and that is checked before the line's name, size and digest.
std::expected<Manifest, std::string> Manifest::parse(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty() || lines[0] != says::header) {
    return std::unexpected(std::string(says::not_a_manifest));
  }
  if (lines.size() < 2 || !lines[1].starts_with(says::version_prefix)) {
    return std::unexpected(std::string(says::no_version));
  }
  const auto version = Version::parse(lines[1].substr(says::version_prefix.size()));
  if (!version) return std::unexpected(std::string(says::no_version));

  Manifest manifest{*version, {}};
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto fields = split_spaces(lines[i]);
    if (fields.size() != 5 || fields[0] != "asset") continue;
    Platform platform;
    if (fields[1] == "linux") {
      platform = Platform::Linux;
    } else if (fields[1] == "windows") {
      platform = Platform::Windows;
    } else {
      continue;
    }
    const std::string name(fields[2]);
    if (manifest.asset_for(platform) != nullptr) {
      return std::unexpected(says::two_zips(platform));
    }
    if (!valid_name(name)) return std::unexpected(says::invalid_file(name));
    const auto size = parse_size(fields[3]);
    // The range 1..max_asset_size is enforced here, because parse_size itself accepts zero and any
    // 64-bit value.
    if (!size || *size < 1 || *size > max_asset_size) {
      return std::unexpected(says::invalid_size(name));
    }
    const auto digest = unhex(fields[4]);
    // A SHA-256 digest is 32 bytes, so only exactly 64 hexadecimal digits pass.
    if (!digest || digest->size() != 32) return std::unexpected(says::invalid_digest(name));
    Asset asset{platform, name, *size, {}};
    std::copy(digest->begin(), digest->end(), asset.sha256.begin());
    manifest.assets.push_back(std::move(asset));
  }
  return manifest;
}

// Linear search returning the first match; parse keeps at most one asset per platform. The pointer
// points into `assets` and becomes invalid when that vector reallocates.
const Asset* Manifest::asset_for(Platform platform) const {
  for (const auto& asset : assets) {
    if (asset.platform == platform) return &asset;
  }
  return nullptr;
}

bool verify(const PublicKey& update_key, std::span<const std::uint8_t> manifest_bytes,
            std::string_view signature_text) {
  static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
  static_assert(build_settings::manifest_context.size() == 24);
  // Whitespace around the hex is trimmed, so a signature file ending in a newline still decodes;
  // 64 bytes means exactly 128 hexadecimal digits.
  const auto signature = unhex(text::trim_ascii(signature_text));
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  ensure_sodium();

  // The signed message is the context followed by the manifest bytes exactly as received, so
  // callers must pass the raw body, not a re-serialised manifest.
  std::vector<std::uint8_t> message;
  message.reserve(build_settings::manifest_context.size() + manifest_bytes.size());
  message.insert(message.end(), build_settings::manifest_context.begin(), build_settings::manifest_context.end());
  message.insert(message.end(), manifest_bytes.begin(), manifest_bytes.end());
  // libsodium's verification is the strict one: it rejects non-canonical
  // signatures, keys that do not decode and small-order keys and R values.
  return crypto_sign_verify_detached(signature->data(), message.data(), message.size(), update_key.data()) == 0;
}

}  // namespace tarvo2::update::manifest
