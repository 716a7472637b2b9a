/*
 * Tests the lookups that give challenges their names: the names of the challenge types, the parser
 * that turns a JSON object with decimal id keys into a name map, the built-in table and its
 * byte-for-byte match with the data file in the source tree, and lookups made from several threads
 * at once.
 */
#include "challenge_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "json.hpp"
#include "named_challenges.hpp"

namespace tarvo2::core::stats {
namespace {

using harness::some_named_challenge;
using harness::unnamed_id;

// Types 0 to 8 must give nine non-empty names that all differ; 9 and 255 show that any type past 8
// falls back to Unknown.
TEST(ChallengeTypes, NineDistinctNamesThenUnknown) {
  std::set<std::string_view> seen;
  for (int t = 0; t <= 8; ++t) {
    auto name = challenge_type_name(static_cast<std::uint8_t>(t));
    EXPECT_FALSE(name.empty()) << t;
    EXPECT_NE(name, "Unknown") << t;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(challenge_type_name(9), "Unknown");
  EXPECT_EQ(challenge_type_name(255), "Unknown");
}

// The cases pin down the parser's rules. A leading '+' and leading zeros are accepted, and a
// repeated key keeps its last value. These are dropped: non-string values, negative, empty,
// sign-only, space-padded or lettered keys, and keys above the largest 64-bit value.
TEST(ReadNames, KeepsStringMembersWithDecimal64BitIds) {
  const NameMap map =
      read_names(R"({"1": "one", "+2": "two", "-3": "minus", "4": 4, "5": null, "6": "first", "6": "later",)"
                 R"( "007": "bond", "18446744073709551615": "max", "18446744073709551616": "over",)"
                 R"( "123456789012345678901": "too long", "": "empty", "+": "sign", "8 ": "space", "9a": "letter",)"
                 R"( "10": "caf\u00e9 {0:points}"})");
  const NameMap expected = {{1, "one"},
                            {2, "two"},
                            {6, "later"},
                            {7, "bond"},
                            {18446744073709551615ull, "max"},
                            {10, "caf\xC3\xA9 {0:points}"}};
  EXPECT_EQ(map, expected);
  // An empty text and a text with a trailing comma both give an empty map, so a malformed object
  // loses every entry rather than only the bad one.
  EXPECT_TRUE(read_names("").empty());
  EXPECT_TRUE(read_names(R"({"1": "one",})").empty());
}

TEST(ChallengeName, LooksUpTheBuiltInTable) {
  // Every member of the built-in table is a usable entry.
  auto pairs = tarvo2::text::json::object(core::names::NAMES);
  ASSERT_TRUE(pairs);
  // The map must be as large as the raw object, so no member of the built-in table is dropped by
  // the parser's rules.
  const NameMap map = read_names(core::names::NAMES);
  EXPECT_EQ(map.size(), pairs->size());
  for (const auto& [id, name] : map) {
    EXPECT_FALSE(name.empty()) << id;
    EXPECT_EQ(challenge_name(id), name);
  }
  EXPECT_EQ(challenge_name(0), "Unknown");
  EXPECT_EQ(challenge_name(unnamed_id()), "Unknown");

  // The table is the data file of the source tree, byte for byte.
  std::ifstream in(TARVO2_SOURCE_DIR "/core/data/challenge-names.json", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), core::names::NAMES);
}

// Each of eight threads copies its answer into its own slot, and joining every thread before the
// checks makes those writes visible to the test thread.
TEST(ChallengeName, ManyThreadsAskingAtOnceSeeOneTable) {
  auto [id, name] = some_named_challenge();
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = std::string(challenge_name(id)); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, name);
}

}  // namespace
}  // namespace tarvo2::core::stats
