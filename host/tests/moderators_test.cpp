// moderators.json and the moderator switches: names, hashes, the file's
// form, and what the switches print.
#include "moderators.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_folder.hpp"

namespace tarvo2::host::moderation {
namespace {

// Reads the file as raw bytes, so it can be compared exactly with moderators_text.
std::string read_all(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Moderators, NamesAreShortPlainAndNeverAdmin) {
  // The longest accepted name has 32 characters. The 33-character name below is refused, as are an
  // empty name, admin, a space, a quote, a slash and non-ASCII bytes.
  for (const char* ok : {"ana", "Bo_2", "c.y-z", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(valid_moderator_name(ok)) << ok;
  }
  for (const char* bad : {"", "admin", "a b", "ana\"", "a/b", "abcdefghijklmnopqrstuvwxyz0123456", "\xC3\xA9"}) {
    EXPECT_FALSE(valid_moderator_name(bad)) << bad;
  }
}

TEST(Moderators, AddingStoresOnlyAnArgon2idHashAndRemovingTakesItOut) {
  harness::TempFolder folder;
  const Path file = folder.file("moderators.json");
  auto key = add_moderator(file, "bo");
  ASSERT_TRUE(key) << key.error();
  // The returned key is the secret itself, 40 characters long; the file must never contain it, as
  // checked below.
  EXPECT_EQ(key->size(), 40u);
  EXPECT_TRUE(PanelKey::from_text(*key)) << "a moderator's key is a valid panel key too";
  auto ana = add_moderator(file, "ana");
  ASSERT_TRUE(ana);
  EXPECT_NE(*key, *ana);

  auto hashes = read_moderators(file);
  ASSERT_TRUE(hashes);
  ASSERT_EQ(hashes->size(), 2u);
  // Stored values are PHC-format argon2id strings with the parameters m=19456, t=2 and p=1.
  EXPECT_TRUE(hashes->at("bo").starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hashes->at("bo");
  EXPECT_TRUE(key_matches_hash(*key, hashes->at("bo")));
  EXPECT_FALSE(key_matches_hash(*ana, hashes->at("bo")));
  const std::string text = read_all(file);
  EXPECT_EQ(text, moderators_text(*hashes));
  // ana comes first in the file although bo was added first, with a two-space indent.
  EXPECT_TRUE(text.starts_with("{\n  \"ana\": \"$argon2id$")) << text;
  EXPECT_EQ(text.find(*key), std::string::npos);

  EXPECT_EQ(add_moderator(file, "bo").error(), "bo is a moderator already");
  EXPECT_FALSE(add_moderator(file, "admin"));
  ASSERT_TRUE(remove_moderator(file, "bo"));
  EXPECT_EQ(remove_moderator(file, "bo").error(), "bo is not a moderator");
  ASSERT_TRUE(remove_moderator(file, "ana"));
  // Removing the last moderator leaves an empty object rather than no file.
  EXPECT_EQ(read_all(file), "{}\n");
}

TEST(Moderators, TheFileIsFollowedAndOnlyArgon2idHashesSignAnyoneIn) {
  harness::TempFolder folder;
  const Path file = folder.file("moderators.json");
  // Constructed before the file exists. The entry added next is seen without any reload call, so
  // the object follows the file on disk.
  Moderators none(std::nullopt, file);
  EXPECT_FALSE(none.any());
  auto key = add_moderator(file, "cy");
  ASSERT_TRUE(key);
  EXPECT_TRUE(none.any());
  // A key that matches nobody is not an error: the expected holds nullopt rather than a name.
  EXPECT_EQ(none.identify(*key, std::chrono::seconds(5)).value(), std::optional<std::string>("cy"));
  EXPECT_EQ(none.identify("not-the-key-at-all", std::chrono::seconds(5)).value(), std::nullopt);
  EXPECT_TRUE(none.listed("cy"));
  EXPECT_FALSE(none.listed("admin"));

  // A hash of another kind, a bad name or a non-string are passed over.
  harness::write_file(file, "{\"cy\": \"" + std::string("$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaA") +
                                "\", \"a b\": \"x\", \"dee\": 7}\n");
  // Once cy's entry is an argon2i hash, the same key no longer matches, and the non-string entry
  // dee is not listed.
  EXPECT_EQ(none.identify(*key, std::chrono::seconds(5)).value(), std::nullopt);
  EXPECT_FALSE(none.listed("dee"));
  harness::write_file(file, "[not an object");
  // Text that is not a JSON object makes read_moderators fail, rather than yield an empty set.
  EXPECT_FALSE(read_moderators(file));
}

TEST(Moderators, TheSwitchesPrintTheKeyOnceAndTellWhatWentWrong) {
  harness::TempFolder folder;
  const Path file = folder.file("moderators.json");
  auto added = moderator_command(true, "ana", file);
  ASSERT_TRUE(added.ok) << added.text;
  auto hashes = read_moderators(file);
  ASSERT_TRUE(hashes && hashes->size() == 1);
  // The key is the last output line. rfind, starting before the final newline, finds the break in
  // front of it, and the trailing newline is cut on the next line.
  const std::string key = added.text.substr(added.text.rfind('\n', added.text.size() - 2) + 1);
  EXPECT_TRUE(key_matches_hash(key.substr(0, key.size() - 1), hashes->at("ana"))) << added.text;

  auto twice = moderator_command(true, "ana", file);
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.text, "--add-moderator: ana is a moderator already\n");
  EXPECT_EQ(moderator_command(true, std::nullopt, file).text, "usage: --add-moderator NAME\n");
  // A name that looks like a switch is refused, and removing someone who is not listed fails.
  EXPECT_FALSE(moderator_command(true, "--update", file).ok);
  EXPECT_FALSE(moderator_command(false, "bo", file).ok);
  auto removed = moderator_command(false, "ana", file);
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.text,
            "moderator ana removed from " + file.string() + "; their sessions end at their next request\n");
}

}  // namespace
}  // namespace tarvo2::host::moderation
