/*
 * Implements a game's lookups and derived views: the phase code for the wire, the current phase's
 * participants, the attributes with a pending change applied, player and slot listings, member
 * lookup, the host and the in-world members. Members are kept in join order, and the host is
 * simply the first member, so removing the first member makes the next one to have joined the
 * host.
 */
#include "game.hpp"

namespace tarvo2::core {

std::uint8_t GamePhase::code() const {
  // The index follows the variant order Lobby, Loading, Playing, Results, Intermission, so
  // reordering the variant changes the wire codes. Results and Intermission both map to 3.
  switch (state.index()) {
    case 0: return 0;   // Lobby
    case 1: return 1;   // Loading
    case 2: return 2;   // Playing
    default: return 3;  // Results, Intermission
  }
}

const GamePhase::UserIds* GamePhase::participants() const {
  // Every phase except Lobby has a participants field, and the constexpr branch picks it by type.
  return std::visit(
      [](const auto& s) -> const UserIds* {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Lobby>) {
          return nullptr;
        } else {
          return &s.participants;
        }
      },
      state);
}

// Reuses the const form; the object itself is not const, so removing const from the result is
// allowed.
GamePhase::UserIds* GamePhase::participants() { return const_cast<UserIds*>(std::as_const(*this).participants()); }

bool GamePhase::is_participant(std::uint64_t user) const {
  const UserIds* p = participants();
  return p && std::find(p->begin(), p->end(), user) != p->end();
}

protocol::GameAttributes Game::upcoming_attributes() const {
  protocol::GameAttributes a = attributes;
  if (pending_challenge) {
    a.challenge_id = pending_challenge->challenge_id;
    a.challenge_type = pending_challenge->challenge_type;
  }
  return a;
}

std::vector<protocol::PlayerInfo> Game::players() const {
  std::vector<protocol::PlayerInfo> list;
  list.reserve(members.size());
  for (const Member& m : members) list.push_back(protocol::PlayerInfo{m.user, m.slot, m.name});
  return list;
}

std::array<std::uint64_t, 8> Game::slots(const std::vector<Member>& members,
                                         const std::vector<std::uint64_t>& participants) {
  std::vector<const Member*> chosen;
  for (const Member& m : members)
    if (std::find(participants.begin(), participants.end(), m.user) != participants.end()) chosen.push_back(&m);
  // stable_sort keeps member order among equal slots. For example, with members at slots 3, 0 and
  // 5 and only the first two taking part, the result is the slot-0 user, then the slot-3 user,
  // then zeros.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Member* a, const Member* b) { return a->slot < b->slot; });
  std::array<std::uint64_t, 8> out{};
  for (std::size_t i = 0; i < chosen.size() && i < out.size(); ++i) out[i] = chosen[i]->user;
  return out;
}

Member* Game::member(std::uint64_t user) {
  for (Member& m : members)
    if (m.user == user) return &m;
  return nullptr;
}

const Member* Game::member(std::uint64_t user) const {
  for (const Member& m : members)
    if (m.user == user) return &m;
  return nullptr;
}

std::optional<std::uint64_t> Game::host() const {
  // For an empty game the host is absent, and is_host compares an empty optional, so it returns
  // false for every user.
  if (members.empty()) return std::nullopt;
  return members.front().user;
}

std::vector<std::uint64_t> Game::in_world() const {
  std::vector<std::uint64_t> list;
  for (const Member& m : members)
    if (m.in_world) list.push_back(m.user);
  return list;
}

}  // namespace tarvo2::core
