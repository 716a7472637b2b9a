/*
 * Tests `normalize` against a table of inputs and expected keys, then checks that `words` returns
 * the same keys for LF and CRLF text and nothing for empty text.
 */
#include "words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo2::core::words {
namespace {

// For example, "Hello World" lowercases, maps each l to i, collapses the resulting "ii" to one i
// and drops the space, giving "heioworid".
TEST(Normalize, FoldsCaseMapsLookAlikesDropsTheRestAndCollapsesRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"BAD", "bad"},
      {"b.a.d", "bad"},
      {"B 4 D", "bad"},
      {"baaad", "bad"},
      {"a-a", "a"},
      {"Hello World", "heioworid"},
      {"hello, world!", "heioworidi"},
      {"HELLO WORLD", "heioworid"},
      {"!1l|L", "i"},
      {"$5", "s"},
      {"0 3 4 @ 6 9 7 8", "oeagtb"},
      {"2222", ""},
      {"b2d", "bd"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf"},
      {"tab\there\r\n", "tabhere"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << "text: " << in;
}

TEST(Words, SkipsBlankCommentAndShortLinesAndReadsCrlfLikeLf) {
  // Only four lines survive: comments (indented ones too), blank lines, and lines that normalize
  // to one letter ("a", "!!") or to nothing ("22") are dropped.
  const std::string lf = "# a comment\n\nbad\n  \xC2\xA0# indented comment\na\n!!\n22\nHello World\n  spaced  \nlast";
  std::string crlf;
  // Puts a '\r' before every '\n'; the unterminated last line stays bare.
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::vector<std::string> expected = {"bad", "heioworid", "spaced", "iast"};
  EXPECT_EQ(words(lf), expected);
  EXPECT_EQ(words(crlf), expected);
  EXPECT_EQ(words(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvo2::core::words
