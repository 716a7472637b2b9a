// The frame relay's own state: the work shares of the hosts, what it did
// with the runs it was given, the pooled buffers of relayed runs and the
// scratch a run is decoded and coded in. relay.cpp holds the steps of a run;
// ServerCore::State::relay_frames puts them in order, since a run also needs
// the game's members and the connections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "budgets.hpp"
#include "codec.hpp"
#include "connection.hpp"
#include "endpoint.hpp"
#include "frame_history.hpp"
#include "game.hpp"
#include "limits.hpp"
#include "messages.hpp"
#include "relay_counters.hpp"

namespace tarvo2::core {

// The two budgets a run is charged to: its connection's and its host's
// share. Both pay for everything the run causes once it is taken, and both
// must hold a coding's values before it is begun.
class RunPayer {
 public:
  RunPayer(WorkBudget& budget, WorkShares& shares, WorkShares::Share& share, Instant now)
      : budget_(budget), shares_(shares), share_(share), now_(now) {}
  void charge(double amount);
  bool affords(double amount) const;

 private:
  WorkBudget& budget_;
  WorkShares& shares_;
  WorkShares::Share& share_;
  Instant now_;
};

// One receiver of a run: where its copy goes and the baselines its
// acknowledgements select (frames of the sender's ring, valid until the ring
// changes).
struct RelayTarget {
  Connection* connection = nullptr;
  const protocol::frames::AckState* ack = nullptr;  // null: never acknowledged
  protocol::frames::Baselines baselines{};
  protocol::frames::BaselineTicks key{};
};

// The receivers of one run, in member order.
struct RelayTargets {
  std::array<RelayTarget, limits::max_slots> list;
  std::size_t count = 0;
  std::span<RelayTarget> all() { return std::span(list.data(), count); }
};

// One coding of a run: whether the budgets paid for it, and the message
// (empty when it could not be made).
struct RunCoding {
  bool funded = false;
  protocol::transport::SharedMessage message;
};

class Relay {
 public:
  // A run's admission: the budgets to charge it to, or none when either
  // cannot hold the most its decode can cost (counted).
  std::optional<RunPayer> admit(Connection& from, const protocol::FrameRun& run, Instant now);
  // Decodes `run` against the sender's frames, charges the work and moves
  // the sender's acknowledgement on; the decoded run, or null when there is
  // nothing to relay (counted; a sender's first undecodable run is logged).
  const protocol::frames::Received* decode(Member& sender, const protocol::FrameRun& run, RunPayer& payer,
                                           const LogSink& log);
  // The first `max_codings` distinct baseline sets keep their codings; the
  // receivers past them get the one without baselines (counted).
  void cap(RelayTargets& targets);
  // The coding of the decoded run for the receivers that chose `target`'s
  // baselines.
  RunCoding code(std::uint8_t slot, const protocol::FrameRun& run, const RelayTarget& target, RunPayer& payer);
  // `t`'s baselines: those of an earlier receiver that acknowledged exactly
  // the same frames, looked up once, or its own.
  static void select_baselines(RelayTarget& t, std::span<const RelayTarget> earlier,
                               const protocol::frames::FrameRing& ring, std::uint32_t first_tick);
  // The sender's acknowledgement of `ack`, encoded into scratch.
  protocol::codec::ByteView acknowledgement(const protocol::frames::Ack& ack);
  // What became of a run that goes no further than the dispatcher, or of
  // one receiver's copy; every run is counted once received and once by
  // its fate, every receiver once picked and once by its copy's.
  void count_received() { ++counters_.received; }
  void count_unplaced() { ++counters_.unplaced; }
  void count_frame_budget() { ++counters_.frame_budget; }
  void count_reliable_flood() { ++counters_.reliable_flood; }
  void count_receivers(std::size_t n) { counters_.receivers += n; }
  enum class Copy { unfunded, uncodable, delivered, refused };
  void count(Copy fate);

  const FrameRelayCounters& counters() const { return counters_; }
  // The frame relay's work shares per host.
  const WorkShares& work_shares() const { return work_shares_; }
  WorkShares& work_shares() { return work_shares_; }

 private:
  WorkShares work_shares_;
  FrameRelayCounters counters_;
  // Buffers of relayed runs, each shared by the receivers of one coding.
  protocol::transport::MessagePool buffers_;
  // Scratch reused from run to run: the decoded run, the values it codes,
  // the re-coded run and the acknowledgement. Nothing survives a run but
  // capacity.
  protocol::frames::Received received_;
  std::size_t values_ = 0;
  protocol::frames::FrameRun recoded_;
  protocol::codec::Bytes message_;
};

}  // namespace tarvo2::core
