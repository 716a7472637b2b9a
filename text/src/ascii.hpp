// ASCII helpers: white-space trim, case folding and comparison, hexadecimal
// digits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo2::text {

// The text without leading and trailing ASCII white space (space, \t \n \v
// \f \r).
std::string_view trim_ascii(std::string_view text);

// ASCII letters lowercased, every other byte unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value as 16 lowercase hexadecimal digits (user ids in log lines).
std::string hex16(std::uint64_t value);
// Two lowercase hexadecimal digits a byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

// One or more ASCII digits (nothing else) read as a decimal number of at
// most `max`; absent otherwise.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max = UINT64_MAX);
// The same after an optional single '+'.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
// The whole text read as a number (as strtod reads one) from `low` to
// `high`, as the tools read their options; `out` is left alone otherwise.
bool parse_number(std::string_view text, double low, double high, double& out);

}  // namespace tarvo2::text
