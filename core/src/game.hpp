// One game and its members: membership, frame state per member, the phase
// machine of the challenge flow, activity proposals and pending challenge
// changes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "address.hpp"
#include "codec.hpp"
#include "frame_history.hpp"
#include "limits.hpp"
#include "messages.hpp"

namespace tarvo2::core {

// What one member has acknowledged of each other member's frames, by the
// sender's user id. A game has at most 8 members: a short list, searched in
// one or two cache lines, instead of a tree.
class AckStates {
 public:
  using Entry = std::pair<std::uint64_t, tarvo2::protocol::frames::AckState>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator find(std::uint64_t user) {
    return std::find_if(entries_.begin(), entries_.end(), [user](const Entry& e) { return e.first == user; });
  }
  const_iterator find(std::uint64_t user) const {
    return std::find_if(entries_.begin(), entries_.end(), [user](const Entry& e) { return e.first == user; });
  }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // The state for `user`, a fresh one (nothing acknowledged) if none yet.
  tarvo2::protocol::frames::AckState& operator[](std::uint64_t user) {
    if (auto it = find(user); it != end()) return it->second;
    return entries_.emplace_back(user, tarvo2::protocol::frames::AckState{}).second;
  }
  std::size_t erase(std::uint64_t user) {
    auto it = find(user);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// One player's membership of a game, including its frame state.
struct Member {
  std::string name;
  std::uint64_t user = 0;
  std::uint32_t connection = 0;
  std::uint8_t slot = 0;  // 0..7, distinct within the game
  bool in_world = false;  // has a skater and its frames have been acknowledged
  std::shared_ptr<const protocol::codec::Bytes> skater;
  std::optional<Instant> last_skater_change;
  Instant last_alive{};
  std::deque<Instant> chat_times;  // recent accepted chat lines (at most 5 kept)
  tarvo2::protocol::frames::FrameReceiver frames;
  // What this member has acknowledged of each other member's frames, by the
  // sender's user id.
  AckStates acks;
  // The server's latest acknowledgement of this member's own frames.
  std::optional<tarvo2::protocol::frames::Ack> ack;
  bool bad_frames_logged = false;
};

// The state machine of one game. Phase codes on the wire: Lobby 0, Loading 1,
// Playing 2, Results and Intermission 3.
struct GamePhase {
  using UserIds = std::vector<std::uint64_t>;

  struct Lobby {};
  struct Loading {
    UserIds participants;
    std::set<std::uint64_t> loaded;
    Instant deadline{};
  };
  // One reported tick: who reported it, and when it completes regardless.
  struct Tick {
    std::set<std::uint64_t> reporters;
    Instant deadline{};
  };
  // A participant's report that its round waits on another's facts.
  struct Wait {
    std::uint64_t target = 0;
    std::uint32_t tick = 0;
    Instant at{};
  };
  struct Playing {
    UserIds participants;
    std::map<std::uint32_t, Tick> ticks;
    std::set<std::uint64_t> finished;
    std::optional<Instant> finish_deadline;
    bool finishing = false;
    std::map<std::uint64_t, protocol::GameResult> results;
    std::map<std::uint64_t, Wait> waits;
  };
  struct Results {
    UserIds participants;
    Instant deadline{};
  };
  struct Intermission {
    UserIds participants;
    Instant deadline{};
  };

  std::variant<Lobby, Loading, Playing, Results, Intermission> state;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(state);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&state);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&state);
  }

  std::uint8_t code() const;
  // The participants of the current phase; null in the lobby.
  const UserIds* participants() const;
  UserIds* participants();
  bool is_participant(std::uint64_t user) const;
};

// An activity being voted on (free-skating games only).
struct Proposal {
  std::uint64_t activity = 0;
  std::uint64_t proposer = 0;
  std::set<std::uint64_t> voters;    // the in-world members when proposed
  std::set<std::uint64_t> accepted;  // starts with the proposer
  std::optional<Instant> all_accepted_since;
  Instant deadline{};
};

// A host's challenge change waiting for its countdown.
struct PendingChallenge {
  std::uint64_t challenge_id = 0;
  std::uint8_t challenge_type = 0;
  Instant deadline{};
};

// One game: at most eight members in join order, the first being the host.
// A game in the core's map always has at least one member.
struct Game {
  std::uint32_t id = 0;
  protocol::GameAttributes attributes;
  std::vector<Member> members;
  GamePhase phase;
  std::optional<PendingChallenge> pending_challenge;
  std::optional<Proposal> proposal;
  // Limit keys (an IPv4 address, an IPv6 /64) of kicked members; nobody
  // from them joins again. Look up with `refuses`.
  std::set<protocol::IpAddress> kicked_addresses;
  std::optional<std::uint64_t> current_activity;
  std::uint32_t challenge_number = 0;

  // The attributes with a pending challenge change applied.
  protocol::GameAttributes upcoming_attributes() const;
  // (user id, slot, name) of every member, in member order.
  std::vector<protocol::PlayerInfo> players() const;
  // The user ids of the members that are in `participants`, in member order,
  // stably sorted by slot, packed from the front; the rest 0.
  static std::array<std::uint64_t, 8> slots(const std::vector<Member>& members,
                                            const std::vector<std::uint64_t>& participants);

  Member* member(std::uint64_t user);
  const Member* member(std::uint64_t user) const;
  // The host's user id; absent when the game has no members.
  std::optional<std::uint64_t> host() const;
  bool is_host(std::uint64_t user) const { return host() == user; }
  // Whether a kick keeps `from` out of this game.
  bool refuses(const protocol::IpAddress& from) const { return kicked_addresses.contains(from.limit_key()); }
  // The user ids of the in-world members, in member order.
  std::vector<std::uint64_t> in_world() const;
  // The earliest instant at which the challenge flow has something to do
  // by time alone (a countdown, a vote, a phase's deadline); Instant::max()
  // when nothing waits.
  Instant next_deadline() const;
};

}  // namespace tarvo2::core
