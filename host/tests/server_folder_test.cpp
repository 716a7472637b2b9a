// The watch over the server folder: edits to the word list and the ban lists
// reach the core once a second, as whole snapshots.
#include "server_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core_access.hpp"
#include "core_harness.hpp"

namespace tarvo2 {
namespace {

using namespace std::chrono_literals;
using harness::address_v4;
using harness::CoreHarness;

TEST(ServerFolder, AnAddressBannedByHandInTheFileIsClosedAtTheNextRefresh) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path dir =
      fs::temp_directory_path() / ("tarvo2-connections-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  CoreHarness h;
  host::ServerFolder files(host::words::WordFile(), host::moderation::BanFile(dir / "chat-shadowbans.json"),
                           host::moderation::BanFile(dir / "ip-bans.json"), h.log_sink());
  auto& ann = h.player("Ann", address_v4(1, 5000));
  h.player("Ann2", address_v4(1, 5001));
  h.player("Bob", address_v4(2, 5000));
  EXPECT_LE(files.next_watch(), h.now);  // never looked: due at once
  files.watch(h.core, h.now);
  ASSERT_TRUE(files.watched_at());

  std::ofstream(dir / "ip-bans.json") << "{\"10.0.0.1\": \"Ann\"}\n";
  const core::Instant refreshed = *files.watched_at();
  // The loop sleeps until the next look, which is the refresh below.
  EXPECT_EQ(files.next_watch(), refreshed + 1s);
  files.watch(h.core, refreshed + 999ms);  // less than a whole second: no refresh
  EXPECT_EQ(h.connections().size(), 3u);
  files.watch(h.core, refreshed + 1s);
  EXPECT_EQ(files.watched_at(), refreshed + 1s);
  EXPECT_TRUE(h.logged((dir / "ip-bans.json").string() + ": 1 bans"));
  EXPECT_TRUE(
      h.logged("connection " + std::to_string(ann.client.id) + " from 10.0.0.1:5000 closed: its address is banned"));
  EXPECT_TRUE(h.logged("connection 2 from 10.0.0.1:5001 closed: its address is banned"));
  EXPECT_EQ(h.connections().size(), 1u);
  EXPECT_EQ(h.connections().by_address().size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvo2
