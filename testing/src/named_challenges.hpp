// Challenges of the built-in name table for tests, whatever table is built
// in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "challenge_names.hpp"

namespace tarvo2::harness {

// The lowest id the table names, with its name.
inline std::pair<std::uint64_t, std::string> some_named_challenge() {
  core::stats::NameMap map = core::stats::read_names(core::names::NAMES);
  EXPECT_FALSE(map.empty());
  auto it = std::min_element(map.begin(), map.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return *it;
}

// An id the table does not name.
inline std::uint64_t unnamed_id() {
  core::stats::NameMap map = core::stats::read_names(core::names::NAMES);
  std::uint64_t id = 1;
  while (map.contains(id)) ++id;
  return id;
}

}  // namespace tarvo2::harness
