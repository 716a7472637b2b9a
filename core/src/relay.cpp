// Frame relay between the members of a game: every run a member sends is
// decoded once against the frames the server holds from it, acknowledged to
// the sender, and coded anew for each other member against the frames that
// member has acknowledged of the sender.
//
// This is the server's largest CPU item at full load. A re-coded run depends
// only on its frames and its four baselines, so the receivers whose
// acknowledgements select the same baselines share one encoding: each
// distinct baseline set is coded once per run, into buffers reused from run
// to run. The decoder re-codes the run against the sender's own baselines
// as it reads it, almost for free; receivers that are as far along as the
// server (the common case: about half of them under steady play) take that
// coding and need no encoder at all.
//
// Coding work is bounded per run and per sender. A run gets at most
// `work::max_codings` distinct codings with baselines; further receivers
// share the coding that names none, which every receiver can decode. And
// every run is charged to its sender's work budget: the values it decodes
// and the values of every coding the encoder makes, plus the bytes each
// reads or writes. A run is taken only while the budget holds the most its
// decode can cost; otherwise it is dropped unseen, as the frame budget
// drops runs. The codings are paid after each is made, and a sender whose
// budget runs dry in the middle of a run gets no further codings made for
// it: those receivers miss the run, as if it were lost. Every charge is
// made twice: to the connection's budget and to its host's share (see
// WorkShares), so that one host's connections together are bounded too,
// and all hosts together stay under a hard total that the light ones get
// first.
#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>

#include "core_state.hpp"
#include "relay.hpp"

namespace tarvo2::core {

namespace {

namespace says {
inline std::string bad_frames(std::string_view name, std::string_view error) {
  std::string line;
  line.reserve(name.size() + error.size() + 14);
  line.append(name).append(": bad frames: ").append(error);
  return line;
}
}  // namespace says

double decode_bound(const protocol::FrameRun& run) {
  const std::size_t frames = std::min<std::size_t>(run.count, protocol::frames::limits::run_length);
  return static_cast<double>(frames * protocol::frames::max_frame_values) +
         work::per_coded_byte * static_cast<double>(run.payload.size());
}

double coding_cost(std::size_t values, std::size_t bytes) {
  return static_cast<double>(values) + work::per_coded_byte * static_cast<double>(bytes);
}

}  // namespace

void RunPayer::charge(double amount) {
  budget_.charge(amount);
  shares_.charge(share_, amount);
}

bool RunPayer::affords(double amount) const {
  return budget_.holds(amount, work::rate, work::cap, now_) && shares_.holds(share_, amount, now_);
}

std::optional<RunPayer> Relay::admit(Connection& from, const protocol::FrameRun& run, Instant now) {
  const double most = decode_bound(run);
  WorkBudget& budget = from.work_budget;
  if (!budget.holds(most, work::rate, work::cap, now)) {
    ++counters_.work_budget;
    return std::nullopt;
  }
  WorkShares::Share& share = work_shares_.share(from.address.ip.limit_key());
  if (!work_shares_.holds(share, most, now)) {
    ++counters_.host_share;
    return std::nullopt;
  }
  return RunPayer(budget, work_shares_, share, now);
}

const protocol::frames::Received* Relay::decode(Member& sender, const protocol::FrameRun& run, RunPayer& payer,
                                                const LogSink& log) {
  sender.frames.decode(protocol::frames::RunView(run.first_tick, run.count, run.baselines, run.payload), received_);
  switch (received_.kind) {
    case protocol::frames::Received::Kind::Ignored:
      // Found so before any decoding: no work to charge.
      ++counters_.ignored;
      return nullptr;
    case protocol::frames::Received::Kind::Failed:
      // How far the decoder read before failing is not known: charge the
      // most it could have.
      payer.charge(decode_bound(run));
      ++counters_.undecodable;
      if (!sender.bad_frames_logged) {
        sender.bad_frames_logged = true;
        log(says::bad_frames(sender.name, received_.error));
      }
      return nullptr;
    case protocol::frames::Received::Kind::Decoded: break;
  }
  ++counters_.relayed;
  values_ = 0;
  for (const protocol::frames::QuantFrame& f : received_.frames) values_ += protocol::frames::coded_values(f);
  payer.charge(coding_cost(values_, run.payload.size()));
  sender.ack = sender.frames.ack();
  return &received_;
}

void Relay::select_baselines(RelayTarget& t, std::span<const RelayTarget> earlier,
                             const protocol::frames::FrameRing& ring, std::uint32_t first_tick) {
  for (const RelayTarget& same : earlier) {
    const protocol::frames::AckState* a = same.ack;
    if (a == t.ack || (a && t.ack && *a == *t.ack)) {
      t.baselines = same.baselines;
      t.key = same.key;
      return;
    }
  }
  t.baselines = protocol::frames::AckState::baselines(t.ack, ring, first_tick, &t.key);
}

void Relay::count(Copy fate) {
  switch (fate) {
    case Copy::unfunded: ++counters_.unfunded_receivers; return;
    case Copy::uncodable: ++counters_.uncodable_receivers; return;
    case Copy::delivered: ++counters_.delivered; return;
    case Copy::refused: ++counters_.refused_receivers; return;
  }
}

// The first `max_codings` distinct baseline sets that name any baseline, in
// member order, keep their coding; every later receiver that selected
// another one gets the coding without baselines, which is always made when
// any receiver needs it and is not counted.
void Relay::cap(RelayTargets& targets) {
  std::array<const protocol::frames::BaselineTicks*, work::max_codings> kept{};
  std::size_t distinct = 0;
  for (RelayTarget& t : targets.all()) {
    if (t.key == protocol::frames::BaselineTicks{}) continue;
    const auto end = kept.begin() + static_cast<std::ptrdiff_t>(distinct);
    if (std::any_of(kept.begin(), end, [&](const protocol::frames::BaselineTicks* k) { return *k == t.key; })) continue;
    if (distinct < kept.size()) {
      kept[distinct++] = &t.key;
    } else {
      t.baselines = {};
      t.key = {};
      ++counters_.capped_receivers;
    }
  }
}

RunCoding Relay::code(std::uint8_t slot, const protocol::FrameRun& run, const RelayTarget& target, RunPayer& payer) {
  // A run that cannot be coded (a limit exceeded) reaches none of the
  // receivers that chose these baselines; the others still get theirs.
  // The decoder's own coding serves the sender's baselines.
  const bool decoders = received_.recoded && target.key == run.baselines;
  // Each coding the encoder makes is paid for once made; none is begun
  // without the budget holding at least the values it codes.
  RunCoding coding;
  coding.funded = decoders || payer.affords(static_cast<double>(values_));
  bool coded = decoders;
  if (!decoders && coding.funded) {
    coded = protocol::frames::encode_into(received_.frames, target.baselines, recoded_);
    payer.charge(coding_cost(values_, coded ? recoded_.payload.size() : 0));
  }
  if (!coded) return coding;
  // One message per coding, written into a pooled buffer and queued by
  // reference to each of its receivers.
  std::shared_ptr<protocol::codec::Bytes> buffer = buffers_.take();
  protocol::codec::Writer w(std::move(*buffer));
  protocol::write_frame_run_relay(w, slot, received_.frames.front().tick,
                                  static_cast<std::uint8_t>(received_.frames.size()), target.key,
                                  decoders ? received_.payload : recoded_.payload);
  *buffer = std::move(w).into_bytes();
  coding.message = std::move(buffer);
  return coding;
}

protocol::codec::ByteView Relay::acknowledgement(const protocol::frames::Ack& ack) {
  protocol::codec::Writer w(std::move(message_));
  protocol::write_frame_ack(w, ack.latest, ack.mask);
  message_ = std::move(w).into_bytes();
  return message_;
}

void ServerCore::State::relay_frames(std::uint32_t connection, std::uint64_t user, const protocol::FrameRun& run,
                                     Instant now) {
  const User* u = user_of(connection);
  Game* g = u && u->game ? find_game(*u->game) : nullptr;
  Member* sender = g ? g->member(user) : nullptr;
  Connection* from = find_connection(connection);
  if (!sender || !sender->skater || !from) {
    relay_.count_unplaced();
    return;
  }
  std::optional<RunPayer> payer = relay_.admit(*from, run, now);
  if (!payer) return;
  const protocol::frames::Received* received = relay_.decode(*sender, run, *payer, log_);
  if (!received) return;
  RelayTargets targets;
  pick_targets(*g, *sender, received->frames.front().tick, targets);
  relay_.count_receivers(targets.count);
  relay_.cap(targets);
  deliver_codings(*sender, run, targets, *payer);
  if (sender->ack) {
    if (Connection* c = find_connection(connection)) {
      outgoing(*c).send_deferred(relay_.acknowledgement(*sender->ack), now);
    }
  }
  if (!sender->in_world && sender->skater && sender->ack) {
    sender->in_world = true;
    send(sender->connection, protocol::InWorld{});
  }
}

// The receivers of a decoded run and their baselines, in member order. A
// participant of the running challenge sees only the other participants;
// everyone else sees everybody. Every receiver picked is counted once more
// by what became of its copy.
void ServerCore::State::pick_targets(const Game& game, const Member& sender, std::uint32_t first_tick,
                                     RelayTargets& targets) {
  const protocol::frames::FrameRing& ring = sender.frames.ring();
  const bool sender_participates = game.phase.is_participant(sender.user);
  targets.count = 0;
  for (const Member& m : game.members) {
    if (m.user == sender.user || targets.count == targets.list.size()) continue;
    if (!sender_participates && game.phase.is_participant(m.user)) continue;
    Connection* to = find_connection(m.connection);
    if (!to) continue;
    const auto acked = m.acks.find(sender.user);
    RelayTarget& t = targets.list[targets.count];
    t.connection = to;
    t.ack = acked == m.acks.end() ? nullptr : &acked->second;
    Relay::select_baselines(t, std::span(targets.list.data(), targets.count), ring, first_tick);
    ++targets.count;
  }
}

// One encoding per distinct baseline set, sent to every receiver that
// selected it. Receivers are independent endpoints, so handling them
// grouped by baselines queues the same messages as handling them in member
// order.
void ServerCore::State::deliver_codings(const Member& sender, const protocol::FrameRun& run, RelayTargets& targets,
                                        RunPayer& payer) {
  const std::span<RelayTarget> all = targets.all();
  std::array<bool, limits::max_slots> done{};
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (done[i]) continue;
    const RunCoding coding = relay_.code(sender.slot, run, all[i], payer);
    for (std::size_t j = i; j < all.size(); ++j) {
      if (done[j] || all[j].key != all[i].key) continue;
      done[j] = true;
      if (!coding.funded) {
        relay_.count(Relay::Copy::unfunded);
      } else if (!coding.message) {
        relay_.count(Relay::Copy::uncodable);
      } else if (deliver_shared(*all[j].connection, coding.message)) {
        relay_.count(Relay::Copy::delivered);
      } else {
        relay_.count(Relay::Copy::refused);
      }
    }
  }
}

void ServerCore::State::frame_acks(std::uint32_t connection, std::uint64_t user,
                                   const std::vector<protocol::FrameAckEntry>& entries) {
  const User* u = user_of(connection);
  if (!u || !u->game) return;
  Game* g = find_game(*u->game);
  if (!g) return;
  Member* receiver = g->member(user);
  if (!receiver) return;
  // Entries are folded in message order (merging is order dependent); each
  // one counts only when it names an occupied slot and a tick the server
  // holds of that member.
  for (const protocol::FrameAckEntry& e : entries) {
    const auto sender =
        std::find_if(g->members.begin(), g->members.end(), [&](const Member& m) { return m.slot == e.slot; });
    if (sender == g->members.end() || !sender->frames.ring().holds(e.latest)) continue;
    receiver->acks[sender->user].merge(e.latest, e.mask);
  }
}

}  // namespace tarvo2::core
