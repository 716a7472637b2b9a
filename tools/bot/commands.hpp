// The commands of tarvo2-bot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "address.hpp"
#include "crypto.hpp"

namespace tarvo2::bot {

struct CommonOptions {
  protocol::SocketAddress server;
  protocol::crypto::Build build;
  std::string version;  // the game version text
};

struct CheckOptions {
  CommonOptions common;
  std::string nickname = "tarvo2-check";
  double timeout_seconds = 5;
  bool challenge = false;
};

struct LoadOptions {
  CommonOptions common;
  int bots = 16;
  int per_game = 8;
  double rate = 20;
  double seconds = 3;
  int frames_per_run = 3;
  int threads = 0;  // 0: chosen from the machine and the load
  // The share of the runs due that may go unsent, and of the relayed runs
  // due that may be lost, before the run fails.
  double max_loss = 0.001;
  // A progress line this often while the runs stream (0: none).
  double progress_seconds = 5;
  // Against tarvo2-bare-relay instead (bare.cpp): plain datagrams of these
  // sizes, no handshake, crypto or coding.
  bool bare = false;
  std::size_t bare_run_bytes = 120;
  std::size_t bare_ack_bytes = 60;
};

// Each prints its lines on standard output and returns the exit status.
int run_check(const CheckOptions& options);
int run_load(const LoadOptions& options);
int run_bare_load(const LoadOptions& options);

}  // namespace tarvo2::bot
