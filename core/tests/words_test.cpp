#include "words.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tarvo2::words {
namespace {

namespace fs = std::filesystem;

struct TempFolder : testing::TempFolder {
  TempFolder() : testing::TempFolder("tarvo2-words") {}
};

void write(const fs::path& p, const std::string& text) { testing::write_file(p, text); }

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
  const std::string lf = "# a comment\n\nbad\n  \xC2\xA0# indented comment\na\n!!\n22\nHello World\n  spaced  \nlast";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::vector<std::string> expected = {"bad", "heioworid", "spaced", "iast"};
  EXPECT_EQ(words(lf), expected);
  EXPECT_EQ(words(crlf), expected);
  EXPECT_EQ(words(""), std::vector<std::string>{});
}

class WordListFile : public ::testing::Test {
 protected:
  TempFolder folder;
  fs::path path = folder.file("badwords.txt");
  WordList list{path};
};

TEST_F(WordListFile, CatchesListedWordsAnywhereInTheCanonicalText) {
  write(path, "bad\nHello World\n");
  list.refresh();
  ASSERT_EQ(list.entries(), (std::vector<std::string>{"bad", "heioworid"}));

  for (const char* caught : {"BAD", "b.a.d", "B 4 D", "baaad", "badge", "ba d", "hello, world!", "HELLO WORLD"})
    EXPECT_TRUE(list.holds_word(caught)) << caught;
  for (const char* clean : {"bed", "b2d", "hello", "", "2222"}) EXPECT_FALSE(list.holds_word(clean)) << clean;
}

TEST_F(WordListFile, DuplicatesCountOnceInTheStartUpLine) {
  write(path, "Bad\r\nb4d\r\ncat\r\n");
  list.refresh();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.startup_line(), "word list " + path.string() + ": 2 words");

  write(path, "bad\n");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  list.refresh();
  EXPECT_EQ(list.startup_line(), "word list " + path.string() + ": 1 words");
}

TEST_F(WordListFile, AListWithoutUsableLinesFiltersNothing) {
  write(path, "# only comments\n\n  \na\n!!\n");
  list.refresh();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.holds_word("anything at all"));
  EXPECT_EQ(list.startup_line(),
            "word list " + path.string() + ": no words, so nicknames and chat are not filtered until it has some");
}

TEST_F(WordListFile, FollowsCreationSameSizeRewritesAndRemoval) {
  list.refresh();
  EXPECT_TRUE(list.empty());

  write(path, "bad\n");
  EXPECT_TRUE(list.holds_word("bad"));

  // Same size, new modification time.
  write(path, "cat\n");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
  EXPECT_TRUE(list.holds_word("cat"));
  EXPECT_FALSE(list.holds_word("bad"));

  fs::remove(path);
  EXPECT_FALSE(list.holds_word("cat"));
  EXPECT_TRUE(list.empty());

  write(path, "dog\n");
  EXPECT_TRUE(list.holds_word("dog"));
}

TEST_F(WordListFile, AnUnreadableFileEmptiesTheListWithoutStoppingAnything) {
  write(path, "bad\n");
  list.refresh();
  ASSERT_EQ(list.size(), 1u);

  write(path, "bad\n\xFF\xFE\n");
  list.refresh();
  EXPECT_TRUE(list.empty());

  fs::remove(path);
  fs::create_directory(path);
  list.refresh();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.holds_word("bad"));
}

TEST(WordList, WithoutAFileItNeverChanges) {
  WordList list;
  list.refresh();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.holds_word("bad"));
  EXPECT_EQ(WordList::server().path(), moderation::server_file("badwords.txt"));
}

}  // namespace
}  // namespace tarvo2::words
