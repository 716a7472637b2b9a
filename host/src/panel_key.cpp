/*
 * Turns the key file's text into a SHA-256 digest and checks presented keys against it. from_text
 * drops a UTF-8 byte order mark and surrounding whitespace. It then requires 16 to 256 characters
 * from the URL-unreserved set and keeps only the digest. read adds the path to errors and wipes
 * the text it read. matches hashes the presented bytes and compares the digests with
 * sodium_memcmp.
 */
#include "panel_key.hpp"

#include <sodium.h>

#include "utf8.hpp"

namespace tarvo2::host::moderation {

namespace {

// The fixed texts of key problems.
namespace says {
constexpr std::string_view could_not_be_read = " could not be read: ";
constexpr std::string_view key_length = "a key holds 16 to 256 characters";
constexpr std::string_view key_characters = "a key holds only letters, digits, -, _, . and ~";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
}  // namespace says

void sodium_ready() {
  // A function-local static, so sodium_init runs on the first call only, also when threads call at
  // once.
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

std::expected<PanelKey, std::string> PanelKey::from_text(std::string_view content) {
  if (content.starts_with(says::byte_order_mark)) content.remove_prefix(says::byte_order_mark.size());
  std::string_view key = text::trim_unicode(content);
  // Length is measured in bytes after trimming; since only ASCII then passes, bytes and characters
  // agree.
  if (key.size() < min_length || key.size() > max_length) return std::unexpected(std::string(says::key_length));
  for (char c : key) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.' || c == '~';
    if (!allowed) return std::unexpected(std::string(says::key_characters));
  }
  sodium_ready();
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return PanelKey(digest);
}

std::expected<PanelKey, std::string> PanelKey::read(const Path& path) {
  auto content = read_existing_text(path);
  if (!content) return std::unexpected(path.string() + std::string(says::could_not_be_read) + content.error());
  auto key = from_text(*content);
  // The key text is not kept past this point.
  sodium_memzero(content->data(), content->size());
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  return key;
}

bool PanelKey::matches(std::span<const std::uint8_t> presented) const {
  sodium_ready();
  std::array<std::uint8_t, 32> digest;
  // A presented key of any length is hashed first, so the comparison is always 32 bytes against
  // 32, whose time sodium_memcmp keeps independent of where they differ.
  crypto_hash_sha256(digest.data(), presented.data(), presented.size());
  return sodium_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

bool PanelKey::matches(std::string_view presented) const {
  return matches(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(presented.data()), presented.size()));
}

}  // namespace tarvo2::host::moderation
