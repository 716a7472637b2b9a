#include "stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "json.hpp"

namespace tarvo2::stats {
namespace {

std::string q(std::string_view text) { return tarvo2::json::quote(text); }

// One entry of the built-in table, whatever table is built in.
std::pair<std::uint64_t, std::string> some_named_challenge() {
  NameMap map = read_names(names::NAMES);
  EXPECT_FALSE(map.empty());
  auto it = std::min_element(map.begin(), map.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return *it;
}

// An id the built-in table does not name.
std::uint64_t unnamed_id() {
  NameMap map = read_names(names::NAMES);
  std::uint64_t id = 1;
  while (map.contains(id)) ++id;
  return id;
}

TEST(StatsJson, NoGames) {
  EXPECT_EQ(json(Stats{}), "{\n  \"players_online\": 0,\n  \"public_games\": []\n}\n");
  EXPECT_EQ(json(Stats{18446744073709551615ull, {}}),
            "{\n  \"players_online\": 18446744073709551615,\n  \"public_games\": []\n}\n");
}

TEST(StatsJson, OneGameInItsLobby) {
  auto [id, name] = some_named_challenge();
  Stats stats{3, {PublicGame{0, id, std::nullopt, false, {"Ana", "Bo"}}}};
  EXPECT_EQ(json(stats),
            "{\n"
            "  \"players_online\": 3,\n"
            "  \"public_games\": [\n"
            "    {\n"
            "      \"challenge_type\": " + q(challenge_type_name(0)) + ",\n"
            "      \"challenge\": " + q(name) + ",\n"
            "      \"activity\": null,\n"
            "      \"in_progress\": false,\n"
            "      \"players\": [\"Ana\", \"Bo\"]\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(StatsJson, TwoGamesAreSeparatedByACommaAndUnknownIdsReadUnknown) {
  auto [id, name] = some_named_challenge();
  const std::uint64_t unknown = unnamed_id();
  Stats stats{5,
              {PublicGame{8, unknown, id, true, {"Q\"uote\\Back\x01"}},
               PublicGame{200, id, unknown, false, {"solo"}}}};
  const std::string text = json(stats);
  EXPECT_EQ(text,
            "{\n"
            "  \"players_online\": 5,\n"
            "  \"public_games\": [\n"
            "    {\n"
            "      \"challenge_type\": " + q(challenge_type_name(8)) + ",\n"
            "      \"challenge\": \"Unknown\",\n"
            "      \"activity\": " + q(name) + ",\n"
            "      \"in_progress\": true,\n"
            "      \"players\": [\"Q\\\"uote\\\\Back\\u0001\"]\n"
            "    },\n"
            "    {\n"
            "      \"challenge_type\": \"Unknown\",\n"
            "      \"challenge\": " + q(name) + ",\n"
            "      \"activity\": \"Unknown\",\n"
            "      \"in_progress\": false,\n"
            "      \"players\": [\"solo\"]\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The document is valid JSON for the server's own reader.
  EXPECT_TRUE(tarvo2::json::object(text));
}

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

TEST(ReadNames, KeepsStringMembersWithDecimal64BitIds) {
  const NameMap map = read_names(
      R"({"1": "one", "+2": "two", "-3": "minus", "4": 4, "5": null, "6": "first", "6": "later",)"
      R"( "007": "bond", "18446744073709551615": "max", "18446744073709551616": "over",)"
      R"( "123456789012345678901": "too long", "": "empty", "+": "sign", "8 ": "space", "9a": "letter",)"
      R"( "10": "caf\u00e9 {0:points}"})");
  const NameMap expected = {{1, "one"},       {2, "two"},   {6, "later"}, {7, "bond"}, {18446744073709551615ull, "max"},
                            {10, "caf\xC3\xA9 {0:points}"}};
  EXPECT_EQ(map, expected);
  EXPECT_TRUE(read_names("").empty());
  EXPECT_TRUE(read_names(R"({"1": "one",})").empty());
}

TEST(ChallengeName, LooksUpTheBuiltInTable) {
  // Every member of the built-in table is a usable entry.
  auto pairs = tarvo2::json::object(names::NAMES);
  ASSERT_TRUE(pairs);
  const NameMap map = read_names(names::NAMES);
  EXPECT_EQ(map.size(), pairs->size());
  for (const auto& [id, name] : map) {
    EXPECT_FALSE(name.empty()) << id;
    EXPECT_EQ(challenge_name(id), name);
  }
  EXPECT_EQ(challenge_name(0), "Unknown");
  EXPECT_EQ(challenge_name(unnamed_id()), "Unknown");

  // The table is the data file of the source tree, byte for byte.
  std::ifstream in(TARVO2_SOURCE_DIR "/tarvo2-net/data/challenge-names.json", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), names::NAMES);
}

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
}  // namespace tarvo2::stats
