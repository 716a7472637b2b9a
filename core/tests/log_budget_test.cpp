// The budget of game log lines: per host, for the whole server with a
// reserve for hosts that flood nothing, and the summary lines; then a core
// under a join, leave and chat flood beside honest players.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ascii.hpp"
#include "core_access.hpp"
#include "core_harness.hpp"
#include "log_budget.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using core::Instant;
using core::LogBudget;
using harness::address_v4;
using harness::CoreAccess;
using harness::CoreHarness;

protocol::IpAddress host(std::uint32_t i) {
  return protocol::IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(i));
}

// Flooding hosts each offer `per_second` lines a second for `seconds`, in
// steps of 50 ms; a quiet host offers one line every 5 s from `quiet_from`.
struct Flood {
  const char* name;
  std::uint32_t flooders;
  int per_second;
  int seconds;
  std::size_t most_admitted;  // of the flooders' lines
};

struct Outcome {
  std::size_t offered = 0, admitted = 0, quiet_offered = 0, quiet_admitted = 0, busiest_second = 0;
  std::size_t most_summaries_at_once = 0;
  std::vector<std::string> log;
};

Outcome run(const Flood& f, Instant start, core::Duration quiet_from) {
  LogBudget budget;
  Outcome o;
  const core::LogSink sink = [&](std::string_view line) { o.log.emplace_back(line); };
  const protocol::IpAddress quiet = protocol::IpAddress::v4(192, 168, 0, 1);
  const int steps_per_second = 20;
  std::size_t this_second = 0;
  for (int step = 0; step < f.seconds * steps_per_second; ++step) {
    const Instant now = start + step * 50ms;
    const std::size_t logged = o.log.size();
    budget.update(now, sink);
    o.most_summaries_at_once = std::max(o.most_summaries_at_once, o.log.size() - logged);
    if (step % steps_per_second == 0) this_second = 0;
    for (std::uint32_t h = 0; h < f.flooders; ++h) {
      // Spread over the steps of a second.
      const int due = (step + 1) * f.per_second / steps_per_second - step * f.per_second / steps_per_second;
      for (int i = 0; i < due; ++i) {
        ++o.offered;
        if (budget.admit(host(h), now, sink)) {
          ++o.admitted;
          ++this_second;
        }
      }
    }
    o.busiest_second = std::max(o.busiest_second, this_second);
    if (now - start >= quiet_from && step % (5 * steps_per_second) == 0) {
      ++o.quiet_offered;
      o.quiet_admitted += budget.admit(quiet, now, sink);
    }
  }
  // The summaries of what was held back follow within a period.
  for (int s = 0; s <= 12; ++s) budget.update(start + std::chrono::seconds(f.seconds + s), sink);
  return o;
}

TEST(LogBudget, FloodsFromOneOrManyHostsStayWithinTheServersRateAndQuietHostsGetThrough) {
  const Flood floods[] = {
      // burst 30, then one a second
      {"one host", 1, 16, 30, 30 + 30 + 1},
      // each host's own budget is the limit
      {"three hosts", 3, 16, 30, 3 * (30 + 30 + 1)},
      // the server's: its burst of 40, then 20 a second
      {"a hundred hosts", 100, 16, 30, 40 + 20 * 30 + 1},
      {"a thousand hosts", 1000, 2, 30, 40 + 20 * 30 + 1},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const Outcome o = run(f, Instant{} + 1h, 10s);
    EXPECT_LE(o.admitted, f.most_admitted);
    EXPECT_LT(o.admitted, o.offered);
    EXPECT_LE(o.busiest_second, LogBudget::server.cap + LogBudget::server.rate + 1);
    EXPECT_EQ(o.quiet_admitted, o.quiet_offered) << "a host that floods nothing keeps its lines";
    EXPECT_GT(o.quiet_offered, 2u);

    // Every line held back is named in a summary, and summaries stay few.
    std::uint64_t summed = 0;
    for (const std::string& line : o.log) {
      std::uint64_t n = 0;
      const auto colon = line.find(": ");
      ASSERT_TRUE(line.starts_with("players from ") && colon != std::string::npos) << line;
      n = std::stoull(line.substr(colon + 2));
      EXPECT_TRUE(line.find(" game lines not logged in ", colon) != std::string::npos) << line;
      summed += n;
    }
    EXPECT_EQ(summed, o.offered - o.admitted);
    EXPECT_LE(o.most_summaries_at_once, LogBudget::summaries_per_sweep + 1);
    EXPECT_LE(o.log.size(), static_cast<std::size_t>(f.seconds + 13) * (LogBudget::summaries_per_sweep + 1));
  }
}

TEST(LogBudget, SummariesNameEachHostOrFoldTheRestIntoOneLine) {
  LogBudget budget;
  std::vector<std::string> log;
  const core::LogSink sink = [&](std::string_view line) { log.emplace_back(line); };
  const Instant t0 = Instant{} + 1h;
  // Six hosts each offer more than their budget at once.
  for (std::uint32_t h = 0; h < 6; ++h)
    for (std::uint32_t i = 0; i < 32; ++i) budget.admit(host(h), t0, sink);
  const protocol::IpAddress v6 = protocol::IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(budget.lines_held(), 6 * 32 - static_cast<std::uint64_t>(LogBudget::server.cap));
  EXPECT_EQ(budget.next_due(), t0 + LogBudget::summary_period);

  budget.update(t0 + 9s, sink);
  EXPECT_TRUE(log.empty());
  budget.update(t0 + 10s, sink);
  ASSERT_EQ(log.size(), LogBudget::summaries_per_sweep + 1);
  std::uint64_t named = 0;
  for (std::size_t i = 0; i < LogBudget::summaries_per_sweep; ++i) {
    ASSERT_TRUE(log[i].starts_with("players from 10.0.0.")) << log[i];
    EXPECT_TRUE(log[i].ends_with(" game lines not logged in 10 s")) << log[i];
    named += std::stoull(log[i].substr(log[i].find(": ") + 2));
  }
  EXPECT_EQ(log.back(), "players from 2 more hosts: " + std::to_string(budget.lines_held() - named) +
                            " game lines not logged in 10 s");
  EXPECT_EQ(budget.next_due(), Instant::max());

  // An IPv6 host is named by its /64; with nothing held, the host is
  // forgotten once its budget would be full again.
  log.clear();
  const std::uint64_t held_before = budget.lines_held();
  for (int i = 0; i < 31; ++i) budget.admit(v6.limit_key(), t0 + 20s, sink);
  EXPECT_GE(budget.lines_held() - held_before, 1u);
  budget.update(t0 + 31s, sink);
  EXPECT_EQ(
      log,
      (std::vector<std::string>{"players from 2001:db8:0:1::/64: " + std::to_string(budget.lines_held() - held_before) +
                                " game lines not logged in 11 s"}));
  budget.update(t0 + 70s, sink);
  EXPECT_EQ(budget.size(), 0u);
}

TEST(LogBudget, LinesAboutNoKnownHostTakeFromTheServersBudgetAlone) {
  LogBudget budget;
  std::vector<std::string> log;
  const core::LogSink sink = [&](std::string_view line) { log.emplace_back(line); };
  const Instant t0 = Instant{} + 1h;
  std::size_t passed = 0;
  for (int i = 0; i < 50; ++i) passed += budget.admit(std::nullopt, t0, sink);
  EXPECT_EQ(passed, static_cast<std::size_t>(LogBudget::server.cap));
  EXPECT_FALSE(budget.admit(host(1), t0, sink)) << "the server's budget is spent for every host";
  for (int s = 1; s <= 11; ++s) budget.update(t0 + std::chrono::seconds(s), sink);
  EXPECT_EQ(log, (std::vector<std::string>{"players from 10.0.0.1: 1 game lines not logged in 10 s",
                                           "players from 0 more hosts: 10 game lines not logged in 10 s"}));
}

// --- The core ---

TEST(LogBudget, AJoinLeaveAndChatFloodIsCappedWhileHonestPlayersLinesAppear) {
  CoreHarness h;
  const std::size_t before = h.log().size();
  std::vector<CoreHarness::Peer*> eves;
  for (std::uint16_t port = 1; port <= 8; ++port)
    eves.push_back(&h.player("Eve" + std::to_string(port), address_v4(1, port)));
  auto& ann = h.player("Ann", address_v4(2, 1));
  auto& bob = h.player("Bob", address_v4(3, 1));
  const std::size_t signed_in = h.log().size();
  ASSERT_EQ(signed_in - before, 2 * 10u) << "connection and sign-in lines";
  // Those lines drew on the server's budget, which connection lines share
  // with game lines: let it fill again before the flood.
  h.advance(2s, 1s);
  ASSERT_EQ(h.log().size(), signed_in);

  // Every 250 ms for 20 s each of Eve's connections makes a game, leaves it
  // and, in a game of her own, chats; Ann and Bob play a quiet game beside.
  std::uint32_t honest = 0;
  std::vector<std::string> honest_lines;
  const Instant start = h.now;
  std::uint64_t challenge = 100;
  for (int tick = 0; tick < 80; ++tick) {
    for (CoreHarness::Peer* eve : eves) {
      h.send(*eve, harness::custom_game(++challenge, true));
      if (const auto game = CoreAccess::game_of(h.core, eve->client.id)) {
        for (auto& m : h.games().find(*game)->members) m.in_world = true;
        h.send(*eve, protocol::Chat{"spam spam spam"});
      }
      h.send(*eve, protocol::LeaveGame{});
    }
    const auto at = h.now - start;
    if (at == 2s) {
      h.send(ann, harness::custom_game(7, true));
      honest = *CoreAccess::game_of(h.core, ann.client.id);
      h.send(bob, protocol::JoinLobby{honest});
      for (auto& m : h.games().find(honest)->members) m.in_world = true;
      honest_lines.push_back("game " + std::to_string(honest) + " created: type 1 challenge 0000000000000007");
      honest_lines.push_back("Ann joined game " + std::to_string(honest) + " in slot 0");
      honest_lines.push_back("Bob joined game " + std::to_string(honest) + " in slot 1");
    }
    if (honest && at >= 3s && at % 4s == 0s) {
      const std::string text = "hello at " + std::to_string(at / 1s);
      h.send(bob, protocol::Chat{text});
      honest_lines.push_back("chat in game " + std::to_string(honest) + " from Bob: " + text);
    }
    h.advance(250ms);
  }
  h.send(bob, protocol::LeaveGame{});
  honest_lines.push_back("Bob left game " + std::to_string(honest) + " (reason 0)");
  for (const std::string& line : honest_lines) EXPECT_TRUE(h.logged(line)) << line;

  // Eve's lines: at most the host's burst and one a second, and fewer than
  // she caused.
  std::size_t eves_lines = 0;
  for (std::size_t i = signed_in; i < h.log().size(); ++i) {
    const std::string& line = h.log()[i];
    const bool about_eve = line.starts_with("Eve") || line.find("from Eve") != std::string::npos ||
                           (line.find(" created: ") != std::string::npos && !line.ends_with("0000000000000007"));
    eves_lines += about_eve;
  }
  const auto seconds = static_cast<std::size_t>((h.now - start) / 1s);
  EXPECT_LE(eves_lines, static_cast<std::size_t>(LogBudget::per_host.cap) + seconds + 1);
  EXPECT_GE(eves_lines, static_cast<std::size_t>(LogBudget::per_host.cap));

  // What was held back is summed up for her host alone, in full.
  h.advance(12s, 1s);
  std::uint64_t summed = 0;
  for (const std::string& line : h.log()) {
    if (!line.starts_with("players from")) continue;
    ASSERT_TRUE(line.starts_with("players from 10.0.0.1: ")) << line;
    summed += std::stoull(line.substr(line.find(": ") + 2));
  }
  EXPECT_GT(summed, 3 * eves_lines) << "the flood caused far more lines than were written";
  EXPECT_EQ(summed, CoreAccess::game_lines(h.core).lines_held());
}

TEST(LogBudget, ConnectionAndSignInLinesOfManyHostsShareTheServersBudget) {
  CoreHarness h;
  const std::size_t before = h.log().size();
  // Two hundred hosts each sign in at the same instant: their connection
  // and sign-in lines take the server's burst between them, no more.
  for (std::uint16_t host = 1; host <= 200; ++host)
    h.player("Mob" + std::to_string(host), address_v4(static_cast<std::uint8_t>(host), 1, 11));
  std::size_t mob_lines = 0;
  for (std::size_t i = before; i < h.log().size(); ++i) mob_lines += h.log()[i].starts_with("connection ");
  EXPECT_LE(mob_lines, static_cast<std::size_t>(LogBudget::server.cap));
  EXPECT_GE(mob_lines, static_cast<std::size_t>(LogBudget::server.cap - LogBudget::reserve));

  // Once the budget has filled again a newcomer's lines appear in full.
  h.advance(3s, 1s);
  auto& ann = h.player("Ann", address_v4(2, 1));
  EXPECT_TRUE(h.logged("connection " + std::to_string(ann.client.id) + " signed in as Ann (" +
                       text::hex16(*ann.client.user_id) + ")"));
}

}  // namespace
}  // namespace tarvo2
