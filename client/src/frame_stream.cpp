/*
 * Makes a bot's outgoing frame runs and remembers when each one left. next_run builds
 * frames_per_run frames of the Motion from next_tick_ and codes them against baselines chosen from
 * the server's acknowledgements and the kept sent frames. Only when coding succeeds does it
 * advance the tick and keep the frames; acknowledged feeds those acknowledgements in. record_send
 * and sent_at share a fixed ring of send times, indexed by the run's number counted from the first
 * tick.
 */
#include "frame_stream.hpp"

#include <algorithm>

#include "frame_codec.hpp"

namespace tarvo2::client {

namespace {
constexpr std::size_t send_time_slots = 4096;
}

FrameStream::FrameStream(MotionSettings settings, std::uint32_t first_tick, unsigned frames_per_run)
    : motion_(settings, first_tick),
      frames_per_run_(std::clamp(frames_per_run, 1u, static_cast<unsigned>(protocol::frames::limits::run_length))),
      next_tick_(first_tick),
      send_times_(send_time_slots, {0, Instant{}}) {}

std::optional<protocol::FrameRun> FrameStream::next_run() {
  std::vector<protocol::frames::QuantFrame> run_frames;
  run_frames.reserve(frames_per_run_);
  for (unsigned i = 0; i < frames_per_run_; ++i) run_frames.push_back(motion_.frame(next_tick_ + i));
  const protocol::frames::Baselines baselines = protocol::frames::AckState::baselines(&ack_, sent_, next_tick_);
  std::optional<protocol::frames::FrameRun> coded = protocol::frames::encode(run_frames, baselines);
  // On refusal next_tick_ and the kept frames stay as they were, so the next call codes the same
  // ticks again.
  if (!coded) return std::nullopt;
  next_tick_ += frames_per_run_;
  for (protocol::frames::QuantFrame& f : run_frames) sent_.insert(std::move(f));
  ++runs_;
  if (std::any_of(coded->baselines.begin(), coded->baselines.end(), [](const auto& b) { return b.has_value(); }))
    ++runs_with_baselines_;
  protocol::FrameRun run;
  run.first_tick = coded->first_tick;
  run.count = coded->count;
  run.baselines = coded->baselines;
  run.payload = std::move(coded->payload);
  return run;
}

void FrameStream::acknowledged(std::uint32_t latest, std::uint32_t mask) { ack_.merge(latest, mask); }

void FrameStream::reset_acknowledgements() { ack_ = protocol::frames::AckState(); }

void FrameStream::record_send(std::uint32_t first_tick, Instant at) {
  // The run number comes from unsigned subtraction, which stays right across a tick wrap. For
  // example, with first tick 10 and two frames a run, tick 2010 is run 1000 and lands in slot
  // 1000.
  const std::uint32_t index = (first_tick - motion_.first_tick()) / frames_per_run_;
  send_times_[index % send_time_slots] = {first_tick, at};
}

std::optional<Instant> FrameStream::sent_at(std::uint32_t first_tick) const {
  const std::uint32_t index = (first_tick - motion_.first_tick()) / frames_per_run_;
  const auto& [tick, at] = send_times_[index % send_time_slots];
  // A slot reused by a later run holds another first tick, so the older run reads as absent. A
  // slot never written holds the default Instant.
  if (tick != first_tick || at == Instant{}) return std::nullopt;
  return at;
}

}  // namespace tarvo2::client
