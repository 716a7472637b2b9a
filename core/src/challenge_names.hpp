// The built-in display names of challenge types, challenges and activities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvo2::core::names {

// The built-in challenge-name table: one JSON object whose members map a
// decimal 64-bit challenge or activity id to its display name. Embedded from
// data/challenge-names.json when the program is built.
extern const std::string_view NAMES;

}  // namespace tarvo2::core::names

namespace tarvo2::core::stats {

// The display name of a challenge or activity id, or "Unknown". Safe from any
// thread; the table is read once, on first use.
std::string_view challenge_name(std::uint64_t id);

// The display name of a challenge type 0 to 8, or "Unknown" above 8.
std::string_view challenge_type_name(std::uint8_t type);

inline constexpr std::string_view unknown_name = "Unknown";

using NameMap = std::unordered_map<std::uint64_t, std::string>;

// Reads a name table: members whose name is a decimal 64-bit id (an optional
// leading '+', digits, no overflow) and whose value is a string; other
// members are skipped and a later id replaces an earlier one. An unreadable
// text gives an empty map.
NameMap read_names(std::string_view table);

}  // namespace tarvo2::core::stats
