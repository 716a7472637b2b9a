// Finding players on the moderation page: a search given in the page's
// query (`find`), which rows of a view it keeps, and the links that carry it.
// A search is a piece of a name (any case; a name that others share
// carries its tag, so "alice #12" narrows to one), a whole IP address in any
// form, or the start of one ending in '.' or ':' ("203.0.113.").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "panel_records.hpp"

namespace tarvo2::host::panel {

// At most this many characters of a search are kept.
inline constexpr std::size_t max_find = 64;

// The search of a page query: the first `find` field, trimmed, control
// characters removed and cut to max_find characters; empty for none.
std::string find_text(std::string_view query);
// One search value (of a query or a form) as find_text keeps it.
std::string clean_find(std::string_view value);

// The rows of a view that a search keeps: one flag per player, chat
// shadowban, IP ban and chat line. A ban is kept when its name or its
// address is found, or when it covers a kept player; a chat line when it
// was said under a kept player's name or its own name is found.
struct Shown {
  std::vector<bool> players;
  std::vector<bool> shadowbans;
  std::vector<bool> ip_bans;
  std::vector<bool> chat;
  std::size_t player_count = 0;
  std::size_t ban_count = 0;
};
Shown shown(const core::panel::View& view, std::string_view find);

// A player's name as the page shows it, with its tag when it has one.
std::string label(const core::panel::Player& player);

// A query value for a link: unreserved bytes kept, every other one %XX.
std::string encode(std::string_view text);
// `link` (HTML-escaped) with one more query field, also escaped.
std::string with_field(std::string_view link, std::string_view name, std::string_view value);

}  // namespace tarvo2::host::panel
