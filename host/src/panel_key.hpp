// The moderation panel's shared secret, read from moderation-key.txt and
// kept only as its SHA-256 digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "server_files.hpp"

namespace tarvo2::host::moderation {

class PanelKey {
 public:
  static constexpr std::size_t min_length = 16;
  static constexpr std::size_t max_length = 256;

  // Reads the key file; the error is a complete sentence naming the path.
  static std::expected<PanelKey, std::string> read(const Path& path);
  // The key of a key file's text; the error does not name a path.
  static std::expected<PanelKey, std::string> from_text(std::string_view text);

  // Whether the presented key is this key; takes the same time however much
  // of a guess is right.
  bool matches(std::span<const std::uint8_t> presented) const;
  bool matches(std::string_view presented) const;

 private:
  explicit PanelKey(const std::array<std::uint8_t, 32>& digest) : digest_(digest) {}
  std::array<std::uint8_t, 32> digest_;
};

}  // namespace tarvo2::host::moderation
