/*
 * Checks bytes against strict UTF-8 by decoding each multi-byte sequence to its code point and
 * rejecting bad lead bytes, short or broken sequences, overlong forms, surrogates and values above
 * U+10FFFF. The text form reinterprets its chars as bytes and hands them to the byte form.
 * Trimming strips one white-space character at a time from each end and returns a view into the
 * caller's text.
 */
#include "utf8.hpp"

#include <array>

namespace tarvo2::text {

namespace {

// The White_Space characters above ASCII, UTF-8 encoded.
constexpr std::array<std::string_view, 19> multi_byte_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gives the byte length of one white-space character at the start, or 0 if there is none; the
// loops in trim_unicode stop on that 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (std::string_view w : multi_byte_spaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (std::string_view w : multi_byte_spaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 fall through to the failing branch, so two-byte sequences need no
    // overlong check later: C0 80 fails here.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Cannot underflow, since the loop only runs while i < n.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Traced examples: E0 80 AF decodes to 0x2F, below 0x800, so it is overlong; F4 90 80 80
    // decodes to 0x110000, above the limit.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool valid_utf8(std::string_view bytes) {
  return valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Each pass removes one character and tries again, so a text made only of white space trims to an
// empty view.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tarvo2::text
