// The text helpers of the panel's forms and page: URL decoding, form fields,
// HTML escaping, lossy UTF-8, online times and the self-refresh switch.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_clock.hpp"
#include "panel_records.hpp"

namespace tarvo2::host::panel {

// URL decoding: '+' is a space, %XX the byte it spells (a '%' without two hex
// digits stays); the bytes are then read as UTF-8 with each invalid sequence
// replaced by U+FFFD.
std::string decode(std::string_view text);
// The (name, value) pairs of an URL-encoded text, in order, repeats kept.
std::vector<std::pair<std::string, std::string>> fields(std::string_view text);
// HTML escaping of & < > " '.
std::string escape(std::string_view text);
// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// "{s} s", "{m} min" or "{h} h {mm} min".
std::string online_time(Clock::duration online_for);
// A page query asks for the page to reload itself every 10 seconds: it holds
// a `refresh` field whose value is not "0".
bool wants_refresh(std::string_view query);

}  // namespace tarvo2::host::panel
