/*
 * ASCII-only text helpers: trimming white space, folding case, formatting hexadecimal and parsing
 * decimal numbers against an upper bound.
 */
#include "ascii.hpp"

#include <cstdlib>
#include <string>

namespace tarvo2::text {

// An empty or all-white-space text gives an empty view; any other result is a view into s.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Sizes are compared first; bytes other than letters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Fills from the last digit, one nibble at a time; 255 gives "00000000000000ff" and 0 gives 16
// zeros.
std::string hex16(std::uint64_t value) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 16; i-- > 0; value >>= 4) out[i] = digits[value & 0xF];
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying so value never overflows. With max 255, "255" passes (25 is not
    // above 250/10), and "256" fails at its last digit (25 is above 249/10 = 24). Leading zeros
    // such as "007" are accepted.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only one '+' is taken away, so "++1" and "-1" both give absent.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal(text, max);
}

// Copied so strtod gets a NUL-terminated text. Empty text, trailing bytes and NaN are rejected;
// NaN fails both comparisons. strtod skips leading white space, so " 5" is accepted.
bool parse_number(std::string_view text, double low, double high, double& out) {
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !(v >= low && v <= high)) return false;
  out = v;
  return true;
}

}  // namespace tarvo2::text
