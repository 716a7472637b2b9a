/*
 * Tests the smaller text helpers: strict UTF-8 checks, Unicode and ASCII trims, ASCII case
 * folding, hex digits and sixteen-digit ids, little-endian reads and writes, and errno
 * descriptions.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.hpp"
#include "little_endian.hpp"
#include "system_error.hpp"
#include "utf8.hpp"

namespace tarvo2::text {
namespace {

TEST(Utf8, AcceptsOnlyStrictUtf8) {
  EXPECT_TRUE(valid_utf8("plain"));
  EXPECT_TRUE(valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xE2\x82"));          // cut short
  // The byte form answers the same as the text form.
  const std::string overlong_three = "\xE0\x80\xAF";
  // The span overload must reject an overlong three-byte form too; an empty span counts as valid.
  const std::vector<std::uint8_t> bytes(overlong_three.begin(), overlong_three.end());
  EXPECT_FALSE(valid_utf8(std::span<const std::uint8_t>(bytes)));
  EXPECT_TRUE(valid_utf8(std::span<const std::uint8_t>()));
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // Only the ends are trimmed: the inner space between x and y stays.
  EXPECT_EQ(trim_unicode(" \t\r\n\v\f x y \n"), "x y");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80x\xE2\x80\x8A\xC2\x85"), "x");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(Trim, AsciiTrimLeavesUnicodeSpaceAlone) {
  EXPECT_EQ(trim_ascii(" \t\n\v\f\r key \r\n"), "key");
  // trim_ascii touches only ASCII white space, so multi-byte white space at either end stays.
  EXPECT_EQ(trim_ascii("\xC2\xA0key\xC2\xA0"), "\xC2\xA0key\xC2\xA0");
  EXPECT_EQ(trim_ascii(" \t "), "");
}

TEST(Ascii, FoldsAndComparesOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequal("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequal("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));  // E and e with acute differ
  // Only A to Z change: '@' and '[' sit just outside that range, and multi-byte bytes stay as they
  // are.
  EXPECT_EQ(ascii_lower("Ab_Z@[\xC3\x89"), "ab_z@[\xC3\x89");
}

TEST(Hex, DigitsBothWaysAndSixteenDigitIds) {
  const std::string digits = "0123456789abcdefABCDEF";
  // 0-9 and a-f map to their index. A-F sit at indexes 16 to 21, so subtracting 6 gives 10 to 15.
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_value(digits[i]), i < 16 ? int(i) : int(i) - 6);
  // Each of these characters sits just outside a digit or letter range and must give -1.
  for (char c : std::string_view("gG/:@`")) EXPECT_EQ(hex_value(c), -1) << c;
  // hex16 zero-pads to sixteen lowercase digits.
  EXPECT_EQ(hex16(0), "0000000000000000");
  EXPECT_EQ(hex16(0x0123456789ABCDEFull), "0123456789abcdef");
  EXPECT_EQ(hex16(~0ull), "ffffffffffffffff");
}

TEST(LittleEndian, ReadsWritesAndAppendsLeastSignificantFirst) {
  const std::array<std::uint8_t, 9> bytes = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  // Reading from offset 1 skips 0xAA, and byte 1 becomes the least significant: 0x04030201. The
  // eight-byte read takes 0x88 as its top byte.
  EXPECT_EQ(read_le<std::uint32_t>(bytes, 1), 0x04030201u);
  EXPECT_EQ(read_le<std::uint64_t>(bytes, 1), 0x8807060504030201ull);
  std::array<std::uint8_t, 4> out{};
  write_le<std::uint32_t>(out.data(), 0xDEADBEEF);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xEF, 0xBE, 0xAD, 0xDE}));
  std::vector<std::uint8_t> grown = {0x11};
  append_le<std::uint64_t>(grown, 0x0102030405060708ull);
  // The existing 0x11 stays, followed by eight bytes, lowest first.
  EXPECT_EQ(grown, (std::vector<std::uint8_t>{0x11, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(ErrnoText, IsTheSystemsDescription) {
  // Expects the exact English text that the platform's strerror gives.
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EISDIR), "Is a directory");
}

}  // namespace
}  // namespace tarvo2::text
