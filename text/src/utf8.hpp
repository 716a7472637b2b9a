// UTF-8 checks and Unicode white-space trims.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvo2::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short.
bool valid_utf8(std::string_view bytes);
bool valid_utf8(std::span<const std::uint8_t> bytes);

// The text without leading and trailing Unicode white space (the White_Space
// property, UTF-8 encoded).
std::string_view trim_unicode(std::string_view text);

}  // namespace tarvo2::text
