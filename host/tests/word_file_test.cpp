/*
 * Tests that a WordFile reloads its list from a file when the file changes, matches entries
 * against a canonical form of the text so case, spacing, punctuation, digit lookalikes and
 * repeated letters don't dodge it, and falls back to an empty list that filters nothing when the
 * file is missing, unusable or unreadable. Each test gets its own temporary folder, and every
 * check calls refresh before reading list(), because list() reflects only the last refresh.
 */
#include "word_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "temp_folder.hpp"

namespace tarvo2::host::words {
namespace {

namespace fs = std::filesystem;

// Fixes the folder prefix so each test gets a fresh folder under the same name.
struct TempFolder : harness::TempFolder {
  TempFolder() : harness::TempFolder("tarvo2-words") {}
};

void write(const fs::path& p, const std::string& text) { harness::write_file(p, text); }

class WordListFile : public testing::Test {
 protected:
  // Looks at the file, then checks the text against the list.
  bool holds_word(std::string_view text) {
    // Refreshing first means a write made since the last check is seen before the lookup.
    list.refresh();
    return list.list().holds_word(text);
  }

  // Declaration order matters: path is built from folder and list from path, so members initialize
  // in exactly this order.
  TempFolder folder;
  fs::path path = folder.file("badwords.txt");
  WordFile list{path};
};

TEST_F(WordListFile, CatchesListedWordsAnywhereInTheCanonicalText) {
  write(path, "bad\nHello World\n");
  list.refresh();
  // "Hello World" becomes "heioworid": lowercased, the space dropped and each l read as i.
  ASSERT_EQ(list.list().entries(), (std::vector<std::string>{"bad", "heioworid"}));

  for (const char* caught : {"BAD", "b.a.d", "B 4 D", "baaad", "badge", "ba d", "hello, world!", "HELLO WORLD"})
    EXPECT_TRUE(holds_word(caught)) << caught;
  // "hello" alone is only part of an entry, and "b2d" shows 2 is not read as a.
  for (const char* clean : {"bed", "b2d", "hello", "", "2222"}) EXPECT_FALSE(holds_word(clean)) << clean;
}

TEST_F(WordListFile, DuplicatesCountOnceInTheStartUpLine) {
  // "Bad" and "b4d" canonicalize to the same entry, so three lines give two words; CRLF endings
  // are accepted.
  write(path, "Bad\r\nb4d\r\ncat\r\n");
  list.refresh();
  EXPECT_EQ(list.list().size(), 2u);
  EXPECT_EQ(list.startup_line(), "word list " + path.string() + ": 2 words");

  write(path, "bad\n");
  // The mtime is pushed forward so the rewrite counts as a change even when it lands within the
  // same timestamp tick.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  list.refresh();
  EXPECT_EQ(list.startup_line(), "word list " + path.string() + ": 1 words");
}

TEST_F(WordListFile, AListWithoutUsableLinesFiltersNothing) {
  // Comment lines, blank and whitespace lines, the single letter "a" and the punctuation-only "!!"
  // each yield no entry.
  write(path, "# only comments\n\n  \na\n!!\n");
  list.refresh();
  EXPECT_TRUE(list.list().empty());
  EXPECT_FALSE(holds_word("anything at all"));
  EXPECT_EQ(list.startup_line(),
            "word list " + path.string() + ": no words, so nicknames and chat are not filtered until it has some");
}

TEST_F(WordListFile, FollowsCreationSameSizeRewritesAndRemoval) {
  list.refresh();
  EXPECT_TRUE(list.list().empty());

  write(path, "bad\n");
  EXPECT_TRUE(holds_word("bad"));

  // Same size, new modification time.
  write(path, "cat\n");
  // "cat\n" has the same size as "bad\n", so only the moved mtime reveals the change.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
  EXPECT_TRUE(holds_word("cat"));
  EXPECT_FALSE(holds_word("bad"));

  fs::remove(path);
  EXPECT_FALSE(holds_word("cat"));
  EXPECT_TRUE(list.list().empty());

  write(path, "dog\n");
  EXPECT_TRUE(holds_word("dog"));
}

TEST_F(WordListFile, AnUnreadableFileEmptiesTheListWithoutStoppingAnything) {
  write(path, "bad\n");
  list.refresh();
  ASSERT_EQ(list.list().size(), 1u);

  // Adding bytes the reader refuses drops the whole list, not just the bad line.
  write(path, "bad\n\xFF\xFE\n");
  list.refresh();
  EXPECT_TRUE(list.list().empty());

  fs::remove(path);
  // A directory at the path also counts as unreadable and leaves the list empty.
  fs::create_directory(path);
  list.refresh();
  EXPECT_TRUE(list.list().empty());
  EXPECT_FALSE(holds_word("bad"));
}

TEST(WordFile, WithoutAFileItNeverChanges) {
  // Constructed without a path, refresh has nothing to read and the list stays empty.
  WordFile list;
  list.refresh();
  EXPECT_TRUE(list.list().empty());
  EXPECT_FALSE(list.list().holds_word("bad"));
  EXPECT_EQ(WordFile::server().path(), host::moderation::server_file("badwords.txt"));
}

}  // namespace
}  // namespace tarvo2::host::words
