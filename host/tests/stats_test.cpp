/*
 * Checks the exact JSON text made from a Stats value: the players_online count, then a
 * public_games array in which each game is an object with its challenge type, challenge, activity,
 * in_progress flag and player names. Expected text is compared character for character, so
 * indentation, key order and the closing newline are all part of the contract.
 */
#include "stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "challenge_names.hpp"
#include "json.hpp"
#include "named_challenges.hpp"

namespace tarvo2::host::stats {
namespace {

// Expected strings go through the same quoting as the renderer, so each name's escaping is matched
// rather than spelled out.
std::string q(std::string_view text) { return tarvo2::text::json::quote(text); }

using harness::some_named_challenge;
using harness::unnamed_id;

TEST(StatsJson, NoGames) {
  EXPECT_EQ(json(core::stats::Stats{}), "{\n  \"players_online\": 0,\n  \"public_games\": []\n}\n");
  // 18446744073709551615 is the largest 64-bit unsigned value; it must print in full digits, not
  // be narrowed.
  EXPECT_EQ(json(core::stats::Stats{18446744073709551615ull, {}}),
            "{\n  \"players_online\": 18446744073709551615,\n  \"public_games\": []\n}\n");
}

TEST(StatsJson, OneGameInItsLobby) {
  auto [id, name] = some_named_challenge();
  // A game with no activity renders "activity": null.
  core::stats::Stats stats{3, {core::stats::PublicGame{0, id, std::nullopt, false, {"Ana", "Bo"}}}};
  EXPECT_EQ(json(stats),
            "{\n"
            "  \"players_online\": 3,\n"
            "  \"public_games\": [\n"
            "    {\n"
            "      \"challenge_type\": " +
                q(core::stats::challenge_type_name(0)) +
                ",\n"
                "      \"challenge\": " +
                q(name) +
                ",\n"
                "      \"activity\": null,\n"
                "      \"in_progress\": false,\n"
                "      \"players\": [\"Ana\", \"Bo\"]\n"
                "    }\n"
                "  ]\n"
                "}\n");
}

TEST(StatsJson, TwoGamesAreSeparatedByACommaAndUnknownIdsReadUnknown) {
  auto [id, name] = harness::some_named_challenge();
  // This id has no name, so as a challenge or activity it renders "Unknown"; type 200 is expected
  // as "Unknown" too.
  const std::uint64_t unknown = harness::unnamed_id();
  core::stats::Stats stats{5,
                           {core::stats::PublicGame{8, unknown, id, true, {"Q\"uote\\Back\x01"}},
                            core::stats::PublicGame{200, id, unknown, false, {"solo"}}}};
  // Games keep their given order, separated by "},".
  const std::string text = json(stats);
  EXPECT_EQ(text,
            "{\n"
            "  \"players_online\": 5,\n"
            "  \"public_games\": [\n"
            "    {\n"
            "      \"challenge_type\": " +
                q(core::stats::challenge_type_name(8)) +
                ",\n"
                "      \"challenge\": \"Unknown\",\n"
                "      \"activity\": " +
                q(name) +
                ",\n"
                "      \"in_progress\": true,\n"
                "      \"players\": [\"Q\\\"uote\\\\Back\\u0001\"]\n"
                "    },\n"
                "    {\n"
                "      \"challenge_type\": \"Unknown\",\n"
                "      \"challenge\": " +
                q(name) +
                ",\n"
                "      \"activity\": \"Unknown\",\n"
                "      \"in_progress\": false,\n"
                "      \"players\": [\"solo\"]\n"
                "    }\n"
                "  ]\n"
                "}\n");
  // The document is valid JSON for the server's own reader.
  EXPECT_TRUE(tarvo2::text::json::object(text));
}

}  // namespace
}  // namespace tarvo2::host::stats
