// Joining fixed texts and values into one line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvo2::text {

// The parts one after another, in one allocation.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace tarvo2::text
