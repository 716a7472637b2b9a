#include "stats.hpp"

#include <array>

#include "json.hpp"

namespace tarvo2::names {

namespace {

constexpr unsigned char table_bytes[] = {
#include "challenge_names_data.inc"
};

constexpr auto table_chars = [] {
  std::array<char, sizeof table_bytes> chars{};
  for (std::size_t i = 0; i < chars.size(); ++i) chars[i] = static_cast<char>(table_bytes[i]);
  return chars;
}();

}  // namespace

// Constant-initialised, so that it is ready before any other static needs it.
constinit const std::string_view NAMES{table_chars.data(), table_chars.size()};

}  // namespace tarvo2::names

namespace tarvo2::stats {

namespace {

// Display names of the challenge types; 8 is free skating without a
// challenge.
constexpr std::array<std::string_view, 9> challenge_types = {
    "Score Attack",  // 0
    "Trick Hunt",    // 1
    "Line",          // 2
    "Combo Run",     // 3
    "Gap Hunt",      // 4
    "Race",          // 5
    "Distance",      // 6
    "Horse",         // 7
    "Free Skate",    // 8
};

std::optional<std::uint64_t> parse_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

NameMap read_names(std::string_view table) {
  NameMap map;
  auto pairs = tarvo2::json::object(table);
  if (!pairs) return map;
  for (auto& [key, value] : *pairs) {
    if (!value.is_string()) continue;
    auto id = parse_id(key);
    if (!id) continue;
    map[*id] = std::move(value.text);
  }
  return map;
}

std::string_view challenge_name(std::uint64_t id) {
  static const NameMap map = read_names(names::NAMES);
  auto it = map.find(id);
  return it == map.end() ? unknown_name : std::string_view(it->second);
}

std::string_view challenge_type_name(std::uint8_t type) {
  return type < challenge_types.size() ? challenge_types[type] : unknown_name;
}

std::string json(const Stats& stats) {
  using tarvo2::json::quote_into;
  std::string out;
  out.reserve(256 * stats.games.size() + 256);
  out += "{\n  \"players_online\": ";
  out += std::to_string(stats.players_online);
  out += ",\n  \"public_games\": [";
  if (stats.games.empty()) {
    out += "]\n}\n";
    return out;
  }
  out += '\n';
  bool first = true;
  for (const auto& game : stats.games) {
    if (!first) out += ",\n";
    first = false;
    out += "    {\n      \"challenge_type\": ";
    quote_into(out, challenge_type_name(game.challenge_type));
    out += ",\n      \"challenge\": ";
    quote_into(out, challenge_name(game.challenge));
    out += ",\n      \"activity\": ";
    if (game.activity)
      quote_into(out, challenge_name(*game.activity));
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

}  // namespace tarvo2::stats
