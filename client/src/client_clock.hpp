// The clock every part of the client library keeps time by, and the names
// its headers use for it: a steady clock, so that a run's send time and a
// relay's arrival are comparable and never jump with the wall clock.
#pragma once

#include <chrono>

namespace tarvo2::client {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;
using namespace std::chrono_literals;

}  // namespace tarvo2::client
