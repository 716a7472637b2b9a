// ServerCore's entry points: each hands its call to the state, where the
// behaviour files do the work.
#include "core_state.hpp"

namespace tarvo2::core {

ServerCore::ServerCore(const protocol::crypto::Build& build, LogSink log, std::uint64_t seed)
    : state_(std::make_unique<State>(build, std::move(log), seed)) {}

// The destructor is defined here, where State is a complete type, because the unique_ptr that owns
// it must see State's full definition to delete it, and core.hpp only declares State.
ServerCore::~ServerCore() = default;

void ServerCore::receive(const protocol::SocketAddress& from, protocol::codec::ByteView datagram, Instant now) {
  state_->receive(from, datagram, now);
}
void ServerCore::update(Instant now) { state_->update(now); }
Instant ServerCore::next_deadline() const { return state_->next_deadline(); }
panel::View ServerCore::moderation_view(Instant now) const { return state_->moderation_view(now); }
stats::Stats ServerCore::stats() const { return state_->stats(); }
moderation::BanEdit ServerCore::act(const panel::Action& action) { return state_->act(action); }
std::string ServerCore::conclude(const moderation::BanEdit& edit, const moderation::BanWrites& written, Instant now) {
  return state_->conclude(edit, written, now);
}
void ServerCore::set_words(words::WordList list) { state_->set_words(std::move(list)); }
void ServerCore::set_bans(moderation::BanKind which, moderation::BanList list) {
  state_->set_bans(which, std::move(list));
}
std::size_t ServerCore::close_banned(Instant now) { return state_->close_banned(now); }
Outbox& ServerCore::outbox() { return state_->outbox(); }
Outbox ServerCore::take_outbox() { return state_->take_outbox(); }
void ServerCore::reclaim(Outbox& sent) { state_->reclaim(sent); }
std::size_t ServerCore::disconnect_all(std::uint8_t reason, Instant now) { return state_->disconnect_all(reason, now); }
void ServerCore::set_player_hook(PlayerHook hook) { state_->set_player_hook(std::move(hook)); }
void ServerCore::set_subnet_cap(const SubnetCap& cap) { state_->set_subnet_cap(cap); }

// Every figure is read from the same State within one call, so the metrics see one consistent
// instant of the core.
CoreFigures ServerCore::figures() const {
  // Ties the array size to the number of alternatives in GamePhase's state variant. If a phase is
  // added or removed, this stops compiling until CoreFigures::phases is changed to match.
  static_assert(std::variant_size_v<decltype(GamePhase::state)> == CoreFigures::phases);
  CoreFigures f;
  f.players = state_->players_online();
  f.connections = state_->connections().size();
  // f.games starts zeroed, and each game adds one under its phase's variant index. For example, a
  // game whose phase holds the variant's third alternative raises games[2] by one.
  for (const auto& [id, game] : state_->games()) ++f.games[game.phase.state.index()];
  f.connects_dropped = state_->connects_dropped();
  f.closed_by_reason = state_->closed_by_reason();
  f.relay = state_->frame_relay_counters();
  return f;
}

const protocol::crypto::Build& ServerCore::build() const { return state_->build(); }
std::size_t ServerCore::players_online() const { return state_->players_online(); }
std::size_t ServerCore::game_count() const { return state_->game_count(); }
const FrameRelayCounters& ServerCore::frame_relay_counters() const { return state_->frame_relay_counters(); }
std::uint64_t ServerCore::members_departed() const { return state_->members_departed(); }
std::uint64_t ServerCore::connections_closed() const { return state_->connections_closed(); }
std::uint64_t ServerCore::connects_dropped() const { return state_->connects_dropped(); }
// Only the pool's size is handed out, so the host never sees UnprovenPool itself.
std::size_t ServerCore::unproven() const { return state_->unproven().size(); }
std::uint64_t ServerCore::unproven_let_go() const { return state_->unproven_let_go(); }
// Returns a reference into the State's connection table, so it stays valid only while this
// ServerCore lives. The figures take a copy of the same array instead.
const std::array<std::uint64_t, 256>& ServerCore::closed_by_reason() const { return state_->closed_by_reason(); }

}  // namespace tarvo2::core
