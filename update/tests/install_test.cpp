#include "install.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tarvo2::update::install {
namespace {

using namespace tarvo2::update::harness;

class Install : public testing::Test {
 protected:
  // The archive lives outside the server folder, so that snapshots of the
  // folder show only what the install did.
  std::expected<void, std::string> install_zip(const std::vector<ZipEntry>& entries) {
    write_zip(archive(), entries);
    return install(folder(), archive(), "tarvo2-server");
  }
  const fs::path& folder() const { return server_.path(); }
  fs::path archive() const { return scratch_.path() / "update.zip"; }

  TempDir server_;
  TempDir scratch_;
};

TEST_F(Install, RemovesOneTopFolderAndReplacesFiles) {
  write_file(folder() / "tarvo2-server", "old program");
  write_file(folder() / "data/table.txt", "old table");
  const auto result = install_zip({
      ZipEntry{"tarvo2-0.4.0/", "", ZIP_OPSYS_UNIX, S_IFDIR | 0755, std::nullopt},
      file_entry("tarvo2-0.4.0/tarvo2-server", "new program", S_IFREG | 0644),
      file_entry("tarvo2-0.4.0/data/table.txt", "new table", S_IFREG | 0600),
      // Made on a system whose attributes carry no Unix mode.
      ZipEntry{"tarvo2-0.4.0/docs/readme.txt", "readme", ZIP_OPSYS_MACINTOSH, std::nullopt, 0},
  });
  ASSERT_TRUE(result) << result.error();
  // Replaced files' ".old" companions are deleted at once, and with them
  // the cleanup file.
  EXPECT_EQ(snapshot(folder()), (std::vector<std::pair<std::string, std::string>>{
                                    {"data", "<dir>"},
                                    {"data/table.txt", "new table"},
                                    {"docs", "<dir>"},
                                    {"docs/readme.txt", "readme"},
                                    {"tarvo2-server", "new program"},
                                }));
  // The program is always executable; other files keep their recorded
  // bits, or get 0644 when none is recorded.
  EXPECT_EQ(file_mode(folder() / "tarvo2-server"), 0755u);
  EXPECT_EQ(file_mode(folder() / "data/table.txt"), 0600u);
  EXPECT_EQ(file_mode(folder() / "docs/readme.txt"), 0644u);
}

TEST_F(Install, KeepsPathsWithoutOneCommonTopFolder) {
  // A single top-level file keeps its place.
  ASSERT_TRUE(install_zip({file_entry("tarvo2-server", "program")}));
  EXPECT_EQ(read_file(folder() / "tarvo2-server"), "program");

  // Two top folders stay, so the program is not at the top.
  const auto two =
      install_zip({file_entry("a/tarvo2-server", "program a"), file_entry("b/tarvo2-server", "program b")});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "the update's zip has no tarvo2-server");

  // Top-level files next to folders keep every path as it is.
  ASSERT_TRUE(install_zip({file_entry("lib/x.so", "x"), file_entry("tarvo2-server", "program 2")}));
  EXPECT_EQ(read_file(folder() / "lib/x.so"), "x");
  EXPECT_EQ(read_file(folder() / "tarvo2-server"), "program 2");
}

TEST_F(Install, NeverInstallsKeptNames) {
  write_file(folder() / "server-config.json", "operator settings");
  write_file(folder() / "saves/slot.dat", "operator save");
  write_file(folder() / "moderators.json", "operator moderators");
  write_file(folder() / "moderation-log.jsonl", "operator trail");
  const auto result = install_zip({
      file_entry("release/tarvo2-server", "program"),
      file_entry("release/Server-Config.JSON", "release settings"),
      file_entry("release/SAVES/slot.dat", "release save"),
      file_entry("release/SAVES/new.dat", "release save 2"),
      file_entry("release/Moderation-Key.txt", "key"),
      file_entry("release/ip-bans.json", "[]"),
      file_entry("release/moderators.json", "{}"),
      file_entry("release/Moderation-Log.jsonl", "release trail"),
      file_entry("release/tarvo2-update.cleanup", "../victim.old\n"),
      file_entry("release/badwords.txt.sample", "kept: not a kept name"),
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(snapshot(folder()), (std::vector<std::pair<std::string, std::string>>{
                                    {"badwords.txt.sample", "kept: not a kept name"},
                                    {"moderation-log.jsonl", "operator trail"},
                                    {"moderators.json", "operator moderators"},
                                    {"saves", "<dir>"},
                                    {"saves/slot.dat", "operator save"},
                                    {"server-config.json", "operator settings"},
                                    {"tarvo2-server", "program"},
                                }));
}

TEST_F(Install, RefusesBadArchivesBeforeWritingAnything) {
  write_file(folder() / "tarvo2-server", "old program");
  const auto before = snapshot(folder());
  struct Case {
    std::vector<ZipEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{file_entry("docs/readme.txt", "x"), file_entry("TARVO2-SERVER", "wrong case")},
       "the update's zip has no tarvo2-server"},
      {{file_entry("tarvo2-server", "p"), link_entry("lib/evil", "/etc/passwd")},
       "the update's zip holds a link: lib/evil"},
      {{file_entry("tarvo2-server", "p"), file_entry("../outside.txt", "x")},
       "the update's zip holds an unsafe name: ../outside.txt"},
      {{file_entry("tarvo2-server", "p"), file_entry("a/../../outside.txt", "x")},
       "the update's zip holds an unsafe name: a/../../outside.txt"},
      {{file_entry("tarvo2-server", "p"), file_entry("/tmp/absolute.txt", "x")},
       "the update's zip holds an unsafe name: /tmp/absolute.txt"},
      // Two entries for one file could not both be swapped in and undone.
      {{file_entry("tarvo2-server", "p"), file_entry("lib/x.so", "1"), file_entry("lib//x.so", "2")},
       "the update's zip holds an unsafe name: lib//x.so"},
      // Names with "." or ".." parts that stay inside are dropped, so they
      // cannot stand for the program either.
      {{file_entry("a/../tarvo2-server", "p")}, "the update's zip has no tarvo2-server"},
  };
  for (const auto& c : cases) {
    const auto result = install_zip(c.entries);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(snapshot(folder()), before) << c.error;
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "outside.txt"));

  write_file(archive(), "this is not a zip archive");
  const auto garbage = install(folder(), archive(), "tarvo2-server");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "the update's zip: Not a zip archive");

  const auto missing = install(folder(), scratch_.path() / "none.zip", "tarvo2-server");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (scratch_.path() / "none.zip").string() + ": No such file or directory");
  EXPECT_EQ(snapshot(folder()), before);
}

// Rewrites the uncompressed size that the archive records for every entry,
// in the local headers and in the central directory alike.
void record_size(const fs::path& archive, std::uint32_t size) {
  std::string bytes = *read_file(archive);
  const auto patch = [&](std::string_view signature, std::size_t offset) {
    for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>(size >> (8 * i));
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  write_file(archive, bytes);
}

TEST_F(Install, TrustsNoEntryBeyondItsRecordedSize) {
  write_file(folder() / "tarvo2-server", "old program");
  const auto before = snapshot(folder());
  // Two entries that claim almost 4 GiB each.
  write_zip(archive(), {file_entry("tarvo2-server", "new program"), file_entry("data", "data")});
  record_size(archive(), 0xFFFFFFF0u);
  const auto large = install(folder(), archive(), "tarvo2-server");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "the update's zip unpacks too large");
  EXPECT_EQ(snapshot(folder()), before);

  // An entry whose data runs past its recorded size is not unpacked.
  write_zip(archive(), {file_entry("tarvo2-server", std::string(100, 'p'))});
  record_size(archive(), 10);
  const auto longer = install(folder(), archive(), "tarvo2-server");
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().starts_with((folder() / "tarvo2-server.new").string() + ": ")) << longer.error();
  EXPECT_EQ(snapshot(folder()), before);
}

TEST_F(Install, ReadsDosAttributes) {
  const auto result = install_zip({
      file_entry("tarvo2-server", "program"),
      ZipEntry{"readonly.txt", "r", ZIP_OPSYS_DOS, std::nullopt, 0x01},
      ZipEntry{"plain.txt", "p", ZIP_OPSYS_DOS, std::nullopt, 0x20},
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(file_mode(folder() / "readonly.txt"), 0444u);
  EXPECT_EQ(file_mode(folder() / "plain.txt"), 0664u);
}

TEST_F(Install, FailedSwapRestoresEverything) {
  write_file(folder() / "a.txt", "old a");
  write_file(folder() / "b.txt", "old b");
  write_file(folder() / "tarvo2-server", "old program");
  // A folder named like b's ".old" file cannot be removed as a file, so the
  // second of the three swaps fails after the first one was done.
  write_file(folder() / "b.txt.old/inside", "blocker");
  const auto before = snapshot(folder());
  const auto result = install_zip({
      file_entry("a.txt", "new a"),
      file_entry("b.txt", "new b"),
      file_entry("tarvo2-server", "new program"),
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (folder() / "b.txt").string() + ": Is a directory");
  EXPECT_EQ(snapshot(folder()), before);
}

TEST_F(Install, FailedUnpackRemovesNewFiles) {
  write_file(folder() / "tarvo2-server", "old program");
  // A file where the release has a folder: its parent cannot be made.
  write_file(folder() / "lib", "operator file");
  const auto before = snapshot(folder());
  const auto result = install_zip({
      file_entry("tarvo2-server", "new program"),
      file_entry("lib/x.so", "library"),
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with((folder() / "lib").string() + ": ")) << result.error();
  EXPECT_EQ(snapshot(folder()), before);
}

TEST_F(Install, ListsOnlyReplacedFilesForCleanup) {
  write_file(folder() / "tarvo2-server", "old program");
  // A replaced target that cannot be deleted as a file afterwards stands
  // for a program file that is still busy.
  write_file(folder() / "busy/inside", "x");
  const auto result = install_zip({
      file_entry("r/tarvo2-server", "new program"),
      file_entry("r/busy", "busy is now a file"),
      file_entry("r/fresh.txt", "did not exist"),
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(folder() / cleanup_file), "busy.old\n");
  EXPECT_FALSE(fs::exists(folder() / "tarvo2-server.old"));
  EXPECT_EQ(read_file(folder() / "busy"), "busy is now a file");
  EXPECT_EQ(read_file(folder() / "fresh.txt"), "did not exist");

  // Once the old file can go, the next cleanup removes it and the list.
  fs::remove_all(folder() / "busy.old/inside");
  fs::remove(folder() / "busy.old");
  write_file(folder() / "busy.old", "now a plain file");
  cleanup(folder());
  EXPECT_FALSE(fs::exists(folder() / "busy.old"));
  EXPECT_FALSE(fs::exists(folder() / cleanup_file));
}

TEST(Cleanup, RemovesOnlyListedOldFilesInsideTheFolder) {
  TempDir outer;
  const fs::path folder = outer.path() / "server";
  write_file(folder / "present.old", "old");
  write_file(folder / "sub/deep.old", "old");
  write_file(folder / "notes.txt", "operator file");
  write_file(folder / "notes.txt.old", "operator backup, not listed");
  write_file(outer.path() / "outside.old", "outside");
  write_file(folder / part_file, "partial download");
  write_file(folder / cleanup_file, "present.old\r\nsub/deep.old\ngone.old\nnotes.txt\n../outside.old\n" +
                                        (outer.path() / "outside.old").string() + "\n.old\n\nsub/./x.old\n");
  cleanup(folder);
  EXPECT_EQ(snapshot(folder), (std::vector<std::pair<std::string, std::string>>{
                                  {"notes.txt", "operator file"},
                                  {"notes.txt.old", "operator backup, not listed"},
                                  {"sub", "<dir>"},
                              }));
  EXPECT_TRUE(fs::exists(outer.path() / "outside.old"));

  // A listed file that cannot be removed stays listed, alone.
  write_file(folder / "stuck.old/inside", "x");
  write_file(folder / "gone-too.old", "old");
  write_file(folder / cleanup_file, "gone-too.old\nstuck.old\nmissing.old\n");
  cleanup(folder);
  EXPECT_EQ(read_file(folder / cleanup_file), "stuck.old\n");
  EXPECT_FALSE(fs::exists(folder / "gone-too.old"));

  // Without a list there is nothing to do.
  TempDir empty;
  cleanup(empty.path());
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(WithSuffix, AppendsToTheLastName) {
  EXPECT_EQ(with_suffix("tarvo2-server", ".new"), fs::path("tarvo2-server.new"));
  EXPECT_EQ(with_suffix("/srv/t/data/table.txt", ".old"), fs::path("/srv/t/data/table.txt.old"));
}

// Found by the install fuzz target.
// An entry named like another entry's work file ("{name}.new", "{name}.old")
// was unpacked over that work file: the program got the other entry's data,
// or an installed file was deleted afterwards as an old copy.
TEST_F(Install, AnEntryNamedLikeAnotherEntrysWorkFileIsRefused) {
  write_file(folder() / "tarvo2-server", "old program");
  const auto before = snapshot(folder());
  for (const char* companion : {"tarvo2-server.new", "tarvo2-server.old"}) {
    const auto result =
        install_zip({file_entry(companion, "not the program"), file_entry("tarvo2-server", "new program")});
    ASSERT_FALSE(result.has_value()) << companion;
    EXPECT_EQ(result.error(), std::string("the update's zip holds an unsafe name: ") + companion);
    EXPECT_EQ(snapshot(folder()), before) << companion;
  }
}

}  // namespace
}  // namespace tarvo2::update::install
