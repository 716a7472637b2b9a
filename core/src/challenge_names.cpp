/*
 * Embeds the challenge-name table as a constant string, parsed into an id-to-name map on the first
 * name lookup. Challenge types are named from a fixed array instead.
 */
#include "challenge_names.hpp"

#include <array>

#include "ascii.hpp"
#include "json.hpp"

namespace tarvo2::core::names {

namespace {

constexpr unsigned char table_bytes[] = {
#include "challenge_names_data.inc"
};

// Converts the embedded bytes to chars at compile time, so that NAMES can view them through
// constinit.
constexpr auto table_chars = [] {
  std::array<char, sizeof table_bytes> chars{};
  for (std::size_t i = 0; i < chars.size(); ++i) chars[i] = static_cast<char>(table_bytes[i]);
  return chars;
}();

}  // namespace

// Constant-initialised, so that it is ready before any other static needs it.
constinit const std::string_view NAMES{table_chars.data(), table_chars.size()};

}  // namespace tarvo2::core::names

namespace tarvo2::core::stats {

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

}  // namespace

NameMap read_names(std::string_view table) {
  NameMap map;
  auto pairs = tarvo2::text::json::object(table);
  if (!pairs) return map;
  for (auto& [key, value] : *pairs) {
    if (!value.is_string()) continue;
    auto id = text::parse_unsigned(key);
    if (!id) continue;
    // operator[] lets a later duplicate id overwrite the earlier name.
    map[*id] = std::move(value.text);
  }
  return map;
}

std::string_view challenge_name(std::uint64_t id) {
  // A function-local static is initialised once, on first call, and the language makes that
  // initialisation thread-safe. Later calls only read the map.
  static const NameMap map = read_names(names::NAMES);
  auto it = map.find(id);
  return it == map.end() ? unknown_name : std::string_view(it->second);
}

std::string_view challenge_type_name(std::uint8_t type) {
  // Any type past the array's end, that is above 8, falls back to the unknown name.
  return type < challenge_types.size() ? challenge_types[type] : unknown_name;
}

}  // namespace tarvo2::core::stats
