// The division of the server's frame work among hosts: max-min fair parts
// under a hard total, with the lightest hosts kept whole, and the work
// shares that apply it from sweep to sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "budgets.hpp"

namespace tarvo2 {
namespace {

using core::fair_parts;
using core::FairParts;
namespace work = core::work;

constexpr double M = 1'000'000.0;

std::vector<double> repeated(std::vector<std::pair<std::size_t, double>> groups) {
  std::vector<double> out;
  for (const auto& [n, demand] : groups) out.insert(out.end(), n, demand);
  return out;
}

TEST(FairParts, LightHostsKeepEverythingAndHeavyOnesShareWhatIsLeft) {
  struct Case {
    std::string what;
    std::vector<double> demands;  // ascending
    std::size_t light;
    double level;
  };
  const std::vector<Case> cases{
      {"no host", {}, 0, work::host_rate},
      {"all under their fair part", {1 * M, 1 * M, 1 * M}, 3, work::host_rate},
      {"max-min: the two light ones whole, the four heavy ones share 11 M",
       {1 * M, 2 * M, 10 * M, 10 * M, 10 * M, 10 * M},
       2,
       11 * M / 4},
      {"a light host asking nothing", {0, 27 * M}, 1, work::host_rate},
      {"four heavy hosts: each the most one host may", repeated({{4, 27 * M}}), 0, work::host_rate},
      {"ten heavy hosts share the total", repeated({{10, 27 * M}}), 0, 1.4 * M},
      // A plain max-min division would give every host 67 k: eight
      // households fit within half of the total and keep everything.
      {"eight households beside 200 heavy hosts", repeated({{8, 0.48 * M}, {200, 27 * M}}), 8,
       (14 - 8 * 0.48) * M / 200},
      // Hosts that ask like households but too many of them: half of the
      // total for the smallest, the rest shared.
      {"twenty would-be households beside ten heavy hosts", repeated({{20, 0.5 * M}, {10, 27 * M}}), 14, 7 * M / 16},
      {"one host past half of the total, within its fair part", {8 * M}, 1, work::host_rate},
      {"two heavy hosts, the lighter one past its fair part", {7.5 * M, 27 * M}, 0, work::host_rate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FairParts parts = fair_parts(c.demands, work::server_rate);
    EXPECT_EQ(parts.light, c.light);
    EXPECT_NEAR(parts.level, c.level, 1.0);
    // Never more than the total is given: the light hosts' demands and the
    // heavy ones' level.
    double given = 0;
    for (std::size_t i = 0; i < c.demands.size(); ++i) given += i < parts.light ? c.demands[i] : parts.level;
    EXPECT_LE(given, work::server_rate + 1.0);
  }
}

// 200 heavy hosts, each asking a worst-case run (75 k) at 180 runs a second,
// and eight households asking 2 k at 240 runs a second, for three seconds,
// with the sweeps of the server's loop: every household run is taken, the
// heavy hosts together take no more than the total leaves them, and none
// takes more than the level.
TEST(WorkShares, AHouseholdKeepsItsRunsBesideACrowdOfHeavyHosts) {
  core::WorkShares shares;
  const core::Instant start{};
  const auto host = [](int i) {
    return protocol::IpAddress::v4(10, 1, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1));
  };
  constexpr int heavy = 200, households = 8;
  constexpr double heavy_run = 75'000, household_run = 2'000;
  std::vector<double> taken(heavy + households, 0.0);
  std::uint64_t household_refused = 0;
  double heavy_after_first_second = 0;
  constexpr int steps = 3 * 720;  // 1/720 s each: households send every third, heavy hosts every fourth
  for (int k = 0; k < steps; ++k) {
    const core::Instant now = start + std::chrono::microseconds(k * 1'000'000LL / 720);
    shares.update(now);
    for (int i = 0; i < heavy + households; ++i) {
      const bool is_heavy = i < heavy;
      if (k % (is_heavy ? 4 : 3) != 0) continue;
      const double amount = is_heavy ? heavy_run : household_run;
      core::WorkShares::Share& s = shares.share(host(i));
      if (shares.holds(s, amount, now)) {
        shares.charge(s, amount);
        taken[static_cast<std::size_t>(i)] += amount;
        if (is_heavy && k >= 720) heavy_after_first_second += amount;
      } else if (!is_heavy) {
        ++household_refused;
      }
    }
  }
  EXPECT_EQ(household_refused, 0u);
  EXPECT_EQ(shares.hosts(), static_cast<std::size_t>(heavy + households));
  // Two seconds of the total, less what the households took, plus the
  // pool's burst.
  const double households_two_seconds = households * 240 * household_run * 2;
  EXPECT_LE(heavy_after_first_second, 2 * work::server_rate - households_two_seconds + work::pool_cap);
  EXPECT_GT(heavy_after_first_second, 0.0);
  const double level = (work::server_rate - households * 240 * household_run) / heavy;
  EXPECT_NEAR(shares.level(), level, level * 0.05);
  // A share starts full and refills at the most one host may take until
  // the first sweep weighs it, then at the level.
  for (int i = 0; i < heavy; ++i)
    EXPECT_LE(taken[static_cast<std::size_t>(i)], work::host_cap + 0.1 * work::host_rate + 3 * level * 1.05) << i;
}

}  // namespace
}  // namespace tarvo2
