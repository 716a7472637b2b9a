/*
 * Builds the public stats JSON by hand, with two-space indentation; every string goes through
 * quote_into, and challenge types, challenges and activities are written by display name.
 */
#include "stats.hpp"

#include "challenge_names.hpp"
#include "json.hpp"

namespace tarvo2::host::stats {

std::string json(const core::stats::Stats& stats) {
  using tarvo2::text::json::quote_into;
  std::string out;
  // About 256 bytes per game is reserved to avoid regrowth.
  out.reserve(256 * stats.games.size() + 256);
  out += "{\n  \"players_online\": ";
  out += std::to_string(stats.players_online);
  out += ",\n  \"public_games\": [";
  if (stats.games.empty()) {
    // No games gives "public_games": [] on one line.
    out += "]\n}\n";
    return out;
  }
  out += '\n';
  bool first = true;
  for (const auto& game : stats.games) {
    if (!first) out += ",\n";
    first = false;
    out += "    {\n      \"challenge_type\": ";
    quote_into(out, core::stats::challenge_type_name(game.challenge_type));
    out += ",\n      \"challenge\": ";
    quote_into(out, core::stats::challenge_name(game.challenge));
    out += ",\n      \"activity\": ";
    // A game without an activity writes null.
    if (game.activity)
      quote_into(out, core::stats::challenge_name(*game.activity));
    else
      out += "null";
    out += ",\n      \"in_progress\": ";
    out += game.in_progress ? "true" : "false";
    out += ",\n      \"players\": [";
    for (std::size_t i = 0; i < game.players.size(); ++i) {
      if (i > 0) out += ", ";
      quote_into(out, game.players[i]);
    }
    out += "]\n    }";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace tarvo2::host::stats
