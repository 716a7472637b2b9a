// Addresses written as text in a test: a typo fails the test that wrote it
// instead of crashing it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "address.hpp"

namespace tarvo2::harness {

inline protocol::IpAddress ip(std::string_view text) {
  std::optional<protocol::IpAddress> a = protocol::IpAddress::parse(text);
  if (!a) ADD_FAILURE() << "not an address: " << text;
  return a.value_or(protocol::IpAddress{});
}

}  // namespace tarvo2::harness
