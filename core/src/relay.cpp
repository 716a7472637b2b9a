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

namespace tarvo2::server {

namespace {

namespace says {
inline std::string bad_frames(std::string_view name, std::string_view error) {
  std::string line;
  line.reserve(name.size() + error.size() + 14);
  line.append(name).append(": bad frames: ").append(error);
  return line;
}
}  // namespace says

// One receiver of a run: where its copy goes and the baselines its
// acknowledgements select (frames of the sender's ring, valid until the ring
// changes).
struct Target {
  Connection* connection = nullptr;
  const frames::AckState* ack = nullptr;  // null: never acknowledged
  frames::Baselines baselines{};
  frames::BaselineTicks key{};
};

// Scratch reused from run to run on the loop's thread: the decoded run, the
// re-coded run and the relay message built from it. Nothing survives a call
// but capacity.
struct Scratch {
  frames::Received received;
  frames::FrameRun run;
  codec::Bytes message;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

double decode_bound(const protocol::FrameRun& run) {
  const std::size_t frames = std::min<std::size_t>(run.count, frames::limits::run_length);
  return static_cast<double>(frames * frames::max_frame_values) +
         work::per_coded_byte * static_cast<double>(run.payload.size());
}

double coding_cost(std::size_t values, std::size_t bytes) {
  return static_cast<double>(values) + work::per_coded_byte * static_cast<double>(bytes);
}

// The first `max_codings` distinct baseline sets that name any baseline, in
// member order, keep their coding; every later receiver that selected
// another one gets the coding without baselines, which is always made when
// any receiver needs it and is not counted. Returns the receivers so moved.
std::size_t cap_codings(std::span<Target> targets) {
  std::array<const frames::BaselineTicks*, work::max_codings> kept{};
  std::size_t distinct = 0;
  std::size_t capped = 0;
  for (Target& t : targets) {
    if (t.key == frames::BaselineTicks{}) continue;
    const auto end = kept.begin() + static_cast<std::ptrdiff_t>(distinct);
    if (std::any_of(kept.begin(), end, [&](const frames::BaselineTicks* k) { return *k == t.key; })) continue;
    if (distinct < kept.size()) {
      kept[distinct++] = &t.key;
    } else {
      t.baselines = {};
      t.key = {};
      ++capped;
    }
  }
  return capped;
}

// Queues one receiver's copy: unreliably, or reliably when it is too large
// for an unreliable message. False when neither takes it: its reliable
// queue is full, and the connection is closed for that.
bool queue_relay(transport::Endpoint& e, const transport::SharedMessage& message) {
  return e.send_shared(message) || e.send_reliable(*message);
}

}  // namespace

void ServerCore::State::relay_frames(std::uint32_t connection, std::uint64_t user, const protocol::FrameRun& run,
                                     Instant now) {
  const User* u = user_of(connection);
  Game* g = u && u->game ? find_game(*u->game) : nullptr;
  Member* sender = g ? g->member(user) : nullptr;
  Connection* from = find_connection(connection);
  if (!sender || !sender->skater || !from) {
    ++frame_counters_.unplaced;
    return;
  }
  const double most = decode_bound(run);
  WorkBudget& budget = from->work_budget;
  if (!budget.holds(most, work::rate, work::cap, now)) {
    ++frame_counters_.work_budget;
    return;
  }
  WorkShares::Share& share = work_shares_.share(from->address.ip.limit_key());
  if (!work_shares_.holds(share, most, now)) {
    ++frame_counters_.host_share;
    return;
  }
  // Both budgets pay for everything the run causes from here on, and both
  // must hold a coding's values before it is begun.
  const auto charge = [&](double amount) {
    budget.charge(amount);
    work_shares_.charge(share, amount);
  };
  const auto affords = [&](double amount) {
    return budget.holds(amount, work::rate, work::cap, now) && work_shares_.holds(share, amount, now);
  };

  Scratch& s = scratch();
  frames::Received& received = s.received;
  sender->frames.decode(frames::RunView(run.first_tick, run.count, run.baselines, run.payload), received);
  switch (received.kind) {
    case frames::Received::Kind::Ignored:
      // Found so before any decoding: no work to charge.
      ++frame_counters_.ignored;
      return;
    case frames::Received::Kind::Failed:
      // How far the decoder read before failing is not known: charge the
      // most it could have.
      charge(most);
      ++frame_counters_.undecodable;
      if (!sender->bad_frames_logged) {
        sender->bad_frames_logged = true;
        log_(says::bad_frames(sender->name, received.error));
      }
      return;
    case frames::Received::Kind::Decoded:
      break;
  }
  ++frame_counters_.relayed;
  std::size_t values = 0;
  for (const frames::QuantFrame& f : received.frames) values += frames::coded_values(f);
  charge(coding_cost(values, run.payload.size()));
  sender->ack = sender->frames.ack();

  // The receivers and their baselines, in member order. A participant of the
  // running challenge sees only the other participants; everyone else sees
  // everybody. Every receiver counted here is counted once more below, by
  // what became of its copy.
  const frames::FrameRing& ring = sender->frames.ring();
  const std::uint32_t first_tick = received.frames.front().tick;
  const bool sender_participates = g->phase.is_participant(sender->user);
  std::array<Target, limits::max_slots> targets;
  std::size_t n = 0;
  for (const Member& m : g->members) {
    if (m.user == sender->user || n == targets.size()) continue;
    if (!sender_participates && g->phase.is_participant(m.user)) continue;
    Connection* to = find_connection(m.connection);
    if (!to) continue;
    const auto acked = m.acks.find(sender->user);
    Target& t = targets[n];
    t.connection = to;
    t.ack = acked == m.acks.end() ? nullptr : &acked->second;
    // Receivers that acknowledged exactly the same frames get the same
    // baselines: look them up once.
    const Target* same = nullptr;
    for (std::size_t j = 0; j < n && !same; ++j) {
      const frames::AckState* a = targets[j].ack;
      if (a == t.ack || (a && t.ack && *a == *t.ack)) same = &targets[j];
    }
    if (same) {
      t.baselines = same->baselines;
      t.key = same->key;
    } else {
      t.baselines = frames::AckState::baselines(t.ack, ring, first_tick, &t.key);
    }
    ++n;
  }

  frame_counters_.receivers += n;
  frame_counters_.capped_receivers += cap_codings(std::span(targets.data(), n));

  // One encoding per distinct baseline set, sent to every receiver that
  // selected it. Receivers are independent endpoints, so handling them
  // grouped by baselines queues the same messages as handling them in member
  // order.
  std::array<bool, limits::max_slots> done{};
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i]) continue;
    // A run that cannot be coded (a limit exceeded) reaches none of the
    // receivers that chose these baselines; the others still get theirs.
    // The decoder's own coding serves the sender's baselines.
    const bool decoders = received.recoded && targets[i].key == run.baselines;
    // Each coding the encoder makes is paid for once made; none is begun
    // without the budget holding at least the values it codes.
    const bool funded = decoders || affords(static_cast<double>(values));
    bool coded = decoders;
    if (!decoders && funded) {
      coded = frames::encode_into(received.frames, targets[i].baselines, s.run);
      charge(coding_cost(values, coded ? s.run.payload.size() : 0));
    }
    // One message per coding, written into a pooled buffer and queued by
    // reference to each of its receivers.
    transport::SharedMessage message;
    if (coded) {
      std::shared_ptr<codec::Bytes> buffer = relay_buffers_.take();
      codec::Writer w(std::move(*buffer));
      protocol::write_frame_run_relay(w, sender->slot, first_tick, static_cast<std::uint8_t>(received.frames.size()),
                                      targets[i].key, decoders ? received.payload : s.run.payload);
      *buffer = std::move(w).into_bytes();
      message = std::move(buffer);
    }
    for (std::size_t j = i; j < n; ++j) {
      if (done[j] || targets[j].key != targets[i].key) continue;
      done[j] = true;
      if (!funded) {
        ++frame_counters_.unfunded_receivers;
      } else if (!coded) {
        ++frame_counters_.uncodable_receivers;
      } else if (queue_relay(outgoing(*targets[j].connection), message)) {
        ++frame_counters_.delivered;
      } else {
        ++frame_counters_.refused_receivers;
      }
    }
  }

  if (sender->ack) {
    if (Connection* c = find_connection(connection)) {
      codec::Writer w(std::move(s.message));
      protocol::write_frame_ack(w, sender->ack->latest, sender->ack->mask);
      s.message = std::move(w).into_bytes();
      outgoing(*c).send_deferred(s.message, now);
    }
  }

  if (!sender->in_world && sender->skater && sender->ack) {
    sender->in_world = true;
    send(sender->connection, protocol::InWorld{});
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
    const auto sender = std::find_if(g->members.begin(), g->members.end(),
                                     [&](const Member& m) { return m.slot == e.slot; });
    if (sender == g->members.end() || !sender->frames.ring().holds(e.latest)) continue;
    receiver->acks[sender->user].merge(e.latest, e.mask);
  }
}

}  // namespace tarvo2::server
