// A sender of frame runs that follows the acknowledgement rules to the
// letter, written apart from the server's frame history, for tests of what
// the server must never do to such a sender.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "frame_history.hpp"

namespace tarvo2::harness {

// It keeps its last 64 frames whatever their size, folds in every
// acknowledgement it gets, and codes each run against the baselines those
// acknowledgements pick: the newest acknowledged frame before the run, the
// newest at least 2 ticks older, the newest with a sample, and the newest
// sample at least 8 ticks older. Ticks must not wrap.
struct LiteralSender {
  std::map<std::uint32_t, protocol::frames::QuantFrame> sent;
  protocol::frames::AckState acked;

  protocol::frames::Baselines baselines_for(std::uint32_t first_tick) const {
    protocol::frames::Baselines b{};
    if (!acked.value()) return b;
    for (auto it = sent.rbegin(); it != sent.rend() && !(b[1] && b[3]); ++it) {
      const protocol::frames::QuantFrame& f = it->second;
      if (f.tick >= first_tick || !acked.acknowledges(f.tick)) continue;
      if (!b[0]) {
        b[0] = &f;
      } else if (!b[1] && b[0]->tick - f.tick >= 2) {
        b[1] = &f;
      }
      if (!f.sample) continue;
      if (!b[2]) {
        b[2] = &f;
      } else if (!b[3] && b[2]->tick - f.tick >= 8) {
        b[3] = &f;
      }
    }
    return b;
  }

  // The run of these frames (in tick order), now kept as sent.
  std::optional<protocol::frames::FrameRun> code(const std::vector<protocol::frames::QuantFrame>& run_frames) {
    std::optional<protocol::frames::FrameRun> run =
        protocol::frames::encode(run_frames, baselines_for(run_frames.front().tick));
    for (const protocol::frames::QuantFrame& f : run_frames) {
      sent.emplace(f.tick, f);
      if (sent.size() > protocol::frames::limits::ring) sent.erase(sent.begin());
    }
    return run;
  }
};

}  // namespace tarvo2::harness
