// The core's side of the moderation panel: the view of players and bans, the
// moderation actions with their one-line answers, and the stats snapshot.
// An action changes the lists in memory and hands its edit to the host to
// write; its answer is worded once the host brings back what the writes
// did.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

#include "ascii.hpp"
#include "concat.hpp"
#include "core_state.hpp"
#include "server_file_names.hpp"

namespace tarvo2::core {

namespace {

// Fixed texts of the moderation answers and log lines.
namespace says {
// File names used when an answer reports that a write failed.
constexpr std::string_view shadowbans_file = text::server_file_names::chat_shadowbans;
constexpr std::string_view ip_bans_file = text::server_file_names::ip_bans;
constexpr std::string_view shadowbanned = " is chat-shadowbanned";
constexpr std::string_view shadowbanned_already = " was chat-shadowbanned already.";
constexpr std::string_view ip_banned = " is IP-banned";
constexpr std::string_view ip_banned_already = " was IP-banned already.";
// Singular and plural endings of the closed-connection count that conclude adds last.
constexpr std::string_view one_closed = "1 connection closed.";
constexpr std::string_view many_closed = " connections closed.";
constexpr std::string_view chat_not_in_force = "A ticked chat shadowban was not in force.";
constexpr std::string_view ip_not_in_force = "A ticked IP ban was not in force.";
constexpr std::string_view chat_lifted = "The chat shadowban on ";
constexpr std::string_view ip_lifted = "The IP ban on ";
constexpr std::string_view lifted = " is lifted";
constexpr std::string_view log_prefix = "moderation panel: ";
constexpr std::string_view until_stop = " until the server stops: ";
constexpr std::string_view not_written = " could not be written (";
constexpr std::string_view so_is = ", and so is ";
constexpr std::string_view so_are = ", and so are ";
constexpr std::string_view also_for = ", also for ";
constexpr std::string_view same_address = " (same address)";
}  // namespace says

using tarvo2::text::cat;

// Player names in view order: byte-wise after ASCII letters are lowercased.
bool name_before(const std::string& a, const std::string& b) {
  // A comparison that ignores ASCII case: "bob" sorts before "Carl".
  return tarvo2::text::ascii_lower(a) < tarvo2::text::ascii_lower(b);
}

// The other players a change on an address hits: everyone signed in on it
// but one player of the name the change was made under, by their labels.
std::vector<std::string_view> others(const std::map<protocol::IpAddress, std::vector<NamedPlayer>>& by_address,
                                     const protocol::IpAddress& ip, std::string_view named) {
  // Only the first player of the given name is skipped: for Ann, Ann and Bo on one address with
  // name Ann, this returns the second Ann's label and Bo's.
  std::vector<std::string_view> out;
  auto it = by_address.find(ip);
  if (it == by_address.end()) return out;
  bool skipped = false;
  for (const NamedPlayer& n : it->second) {
    if (!skipped && n.name == named) {
      skipped = true;
      continue;
    }
    out.push_back(n.label);
  }
  return out;
}

// The name under which an answer names a player of `ip`: with the tag of
// the signed-in player of that name there, when it has one.
std::string label_of(const std::map<protocol::IpAddress, std::vector<NamedPlayer>>& by_address,
                     const protocol::IpAddress& ip, std::string_view name) {
  // Falls back to the bare name when no player of that name is signed in on the address.
  if (auto it = by_address.find(ip); it != by_address.end()) {
    for (const NamedPlayer& n : it->second) {
      if (n.name == name) return n.label;
    }
  }
  return std::string(name);
}

// The tags that tell apart players whose names read the same (ASCII letters
// lowercased), for players given as (name, user id): "#" and the last digits
// of the user id, at least `tag_digits` and as many more as the group needs;
// empty for a name no one else has.
constexpr std::size_t tag_digits = 4;
// For ids 1234567 and 9994567 of names "Ann" and "ann", four digits give "#4567" twice, so five
// are tried and give "#34567" and "#94567"; an id shorter than the digits is used whole, as "#42".
std::vector<std::string> name_tags(const std::vector<std::pair<std::string_view, std::uint64_t>>& players) {
  std::vector<std::string> tags(players.size());
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < players.size(); ++i) {
    groups[tarvo2::text::ascii_lower(players[i].first)].push_back(i);
  }
  for (const auto& [name, members] : groups) {
    if (members.size() < 2) continue;
    for (std::size_t digits = tag_digits;; ++digits) {
      std::set<std::string> seen;
      for (std::size_t i : members) {
        const std::string id = std::to_string(players[i].second);
        // Groups are keyed by the lowercased name, so names differing only in ASCII case share a
        // group and get tags.
        tags[i] = "#" + id.substr(id.size() > digits ? id.size() - digits : 0);
        seen.insert(tags[i]);
      }
      // User ids are unique, so their whole digits always tell them apart.
      if (seen.size() == members.size()) break;
    }
  }
  return tags;
}

std::string label(std::string_view name, std::string_view tag) {
  // With tag "#4567" the label reads "Ann #4567"; with no tag it is the name alone.
  return tag.empty() ? std::string(name) : cat({name, " ", tag});
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Sorts `players` by lower-cased name, then address, stably; returns each
// one's place in the sorted list by user id (`users`, by unsorted place).
std::unordered_map<std::uint64_t, std::size_t> sort_players(std::vector<panel::Player>& players,
                                                            const std::vector<std::uint64_t>& users) {
  // Keys are lowercased once up front; ties on name are broken by address, and the stable sort
  // keeps entries with equal name and address in their first order.
  std::vector<std::string> keys;
  std::vector<std::size_t> order(players.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    keys.push_back(tarvo2::text::ascii_lower(players[i].name));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return players[a].address < players[b].address;
  });
  std::vector<panel::Player> sorted;
  sorted.reserve(order.size());
  std::unordered_map<std::uint64_t, std::size_t> position;
  for (std::size_t i : order) {
    // Positions are keyed by user id, so tags computed later can be put back on the right sorted
    // row.
    position.emplace(users[i], sorted.size());
    sorted.push_back(std::move(players[i]));
  }
  players = std::move(sorted);
  return position;
}

// Everyone signed in on an address, by their labels (for the trail).
std::vector<std::string> labels_on(const std::map<protocol::IpAddress, std::vector<NamedPlayer>>& by_address,
                                   const protocol::IpAddress& ip) {
  // Empty when no one is signed in on the address.
  std::vector<std::string> labels;
  if (auto it = by_address.find(ip); it != by_address.end()) {
    for (const NamedPlayer& n : it->second) labels.push_back(n.label);
  }
  return labels;
}

}  // namespace

std::map<protocol::IpAddress, std::vector<NamedPlayer>> ServerCore::State::players_by_address() const {
  // Each connection with a signed-in user gives one entry, keyed by its moderation address, the
  // same key the ban lists are checked with.
  std::vector<std::pair<protocol::IpAddress, const User*>> players;
  for (const auto& [id, c] : connections_.all()) {
    if (c.user) players.emplace_back(moderation::address(c.address), &*c.user);
  }
  // Sorting by name first makes each address's players, and their order in answers, follow the
  // view's name order.
  std::stable_sort(players.begin(), players.end(),
                   [](const auto& a, const auto& b) { return name_before(a.second->name, b.second->name); });
  std::vector<std::pair<std::string_view, std::uint64_t>> named;
  for (const auto& [ip, user] : players) named.emplace_back(user->name, user->id);
  // tags[i] belongs to players[i], since named was built in the same order.
  const std::vector<std::string> tags = name_tags(named);
  std::map<protocol::IpAddress, std::vector<NamedPlayer>> out;
  for (std::size_t i = 0; i < players.size(); ++i) {
    const auto& [ip, user] = players[i];
    out[ip].push_back(NamedPlayer{user->name, label(user->name, tags[i])});
  }
  return out;
}

panel::View ServerCore::State::moderation_view(Instant now) const {
  panel::View view;
  std::vector<std::uint64_t> users;  // each player's user id, by position
  for (const auto& [id, c] : connections_.all()) {
    if (!c.user) continue;
    const User& u = *c.user;
    panel::Player p;
    p.name = u.name;
    p.version = u.version;
    p.online_for = now - c.connected_at;
    if (u.game) {
      const Game* g = find_game(*u.game);
      // The flag is true when the player is the game's first member.
      p.game = panel::PlayerGame{*u.game, g && !g->members.empty() && g->members.front().user == u.id};
    }
    p.address = moderation::address(c.address);
    p.shadowbanned = moderation_.shadowbans().contains(p.address);
    view.players.push_back(std::move(p));
    users.push_back(u.id);
  }
  // User id to sorted position.
  const std::unordered_map<std::uint64_t, std::size_t> position = sort_players(view.players, users);
  std::vector<std::pair<std::string_view, std::uint64_t>> named;
  // The map's order does not matter: each tag is put back through position by its user id.
  for (const auto& [user, at] : position) named.emplace_back(view.players[at].name, user);
  const std::vector<std::string> tags = name_tags(named);
  for (std::size_t i = 0; i < named.size(); ++i) view.players[position.at(named[i].second)].tag = tags[i];

  // Who shares an address, and who each ban covers, in the players' order.
  std::map<protocol::IpAddress, std::vector<std::string>> by_address;
  for (const panel::Player& p : view.players) by_address[p.address].push_back(label(p.name, p.tag));
  // The count of other players on the same address, the player itself not included.
  for (panel::Player& p : view.players) p.same_address = static_cast<std::uint32_t>(by_address[p.address].size() - 1);
  // The labels of the players a ban's address covers, empty when no one is on it.
  auto covered = [&](const protocol::IpAddress& ip) {
    auto it = by_address.find(ip);
    return it == by_address.end() ? std::vector<std::string>{} : it->second;
  };
  // The ban lists and the lists of players they cover are built side by side, so entry i of each
  // belongs to the same ban.
  for (const auto& [ip, name] : moderation_.shadowbans().iter()) {
    view.shadowbans.emplace_back(ip, name);
    view.shadowban_players.push_back(covered(ip));
  }
  for (const auto& [ip, name] : moderation_.ip_bans().iter()) {
    view.ip_bans.emplace_back(ip, name);
    view.ip_ban_players.push_back(covered(ip));
  }

  // The chat ring, newest first.
  moderation_.chat_into(view, position, now);
  view.games = games_.size();
  return view;
}

stats::Stats ServerCore::State::stats() const {
  stats::Stats snapshot;
  // Private games and games without members are left out of the public snapshot.
  snapshot.players_online = players_online();
  std::vector<stats::PublicGame>& out = snapshot.games;
  for (const auto& [id, g] : games_.all()) {
    if (g.attributes.is_private || g.members.empty()) continue;
    stats::PublicGame p;
    p.challenge_type = g.attributes.challenge_type;
    p.challenge = g.attributes.challenge_id;
    p.activity = g.current_activity;
    // A game counts as in progress whenever its phase is not the lobby.
    p.in_progress = !g.phase.is<GamePhase::Lobby>();
    for (const Member& m : g.members) p.players.push_back(m.name);
    out.push_back(std::move(p));
  }
  return snapshot;
}

moderation::BanEdit ServerCore::State::act(const panel::Action& action) {
  moderation::BanEdit edit;
  // Labels are taken once, before any list changes.
  const std::map<protocol::IpAddress, std::vector<NamedPlayer>> by_address = players_by_address();
  // A change records a piece pointing at the write it adds next, so each piece's index names its
  // own write; the write records the list of that kind after the change.
  auto change = [&](moderation::BanKind kind, const protocol::IpAddress& ip, std::string done, std::string also,
                    std::string_view name) {
    const moderation::BanList& list = moderation_.list(kind);
    edit.pieces.push_back(
        {edit.writes.size(), ip, std::move(done), std::move(also), std::string(name), labels_on(by_address, ip)});
    edit.writes.push_back({kind, list});
  };
  // An unchanged piece has no write index, and conclude prints its text as it is.
  auto unchanged = [&](const protocol::IpAddress& ip, std::string text, std::string_view name) {
    edit.pieces.push_back({std::nullopt, ip, std::move(text), {}, std::string(name), labels_on(by_address, ip)});
  };
  auto ban = [&](moderation::BanKind kind, const std::vector<panel::Entry>& entries, std::string_view done,
                 std::string_view already) {
    moderation::BanList& list = moderation_.list(kind);
    for (const auto& [ip, name] : entries) {
      const std::string named = label_of(by_address, ip, name);
      // A false insert means the address was banned already, and no write is added for it.
      if (list.insert(ip, name)) {
        const std::vector<std::string_view> hit = others(by_address, ip, name);
        std::string also;
        // One other player gives ", and so is"; several give ", and so are", followed by their
        // labels and the same-address note.
        if (!hit.empty()) also = cat({hit.size() == 1 ? says::so_is : says::so_are, joined(hit), says::same_address});
        change(kind, ip, cat({named, done}), std::move(also), named);
      } else {
        unchanged(ip, cat({named, already}), named);
      }
    }
  };
  auto lift = [&](moderation::BanKind kind, const std::vector<protocol::IpAddress>& addresses, std::string_view what,
                  std::string_view not_in_force) {
    moderation::BanList& list = moderation_.list(kind);
    for (const protocol::IpAddress& ip : addresses) {
      // remove gives back the name the ban was made under, which is used for the answer and to
      // find the other players hit; no name means the ban was not in force.
      if (std::optional<std::string> name = list.remove(ip)) {
        const std::vector<std::string_view> hit = others(by_address, ip, *name);
        std::string also;
        if (!hit.empty()) also = cat({says::also_for, joined(hit), says::same_address});
        const std::string named = label_of(by_address, ip, *name);
        change(kind, ip, cat({what, named, says::lifted}), std::move(also), named);
      } else {
        unchanged(ip, std::string(not_in_force), {});
      }
    }
  };

  // Only an IP ban asks conclude to close banned connections; a lift handles the chat list first,
  // then the IP list.
  if (auto* a = std::get_if<panel::Action::ChatShadowban>(&action.kind)) {
    ban(moderation::BanKind::chat_shadowbans, a->entries, says::shadowbanned, says::shadowbanned_already);
  } else if (auto* a = std::get_if<panel::Action::IpBan>(&action.kind)) {
    ban(moderation::BanKind::ip_bans, a->entries, says::ip_banned, says::ip_banned_already);
    edit.closes_banned = true;
  } else if (auto* a = std::get_if<panel::Action::Lift>(&action.kind)) {
    lift(moderation::BanKind::chat_shadowbans, a->chat, says::chat_lifted, says::chat_not_in_force);
    lift(moderation::BanKind::ip_bans, a->ip, says::ip_lifted, says::ip_not_in_force);
  }
  return edit;
}

std::string ServerCore::State::conclude(const moderation::BanEdit& edit, const moderation::BanWrites& written,
                                        Instant now) {
  std::string answer;
  auto add = [&](std::string_view piece) {
    if (!answer.empty()) answer += ' ';
    answer += piece;
  };
  // Pieces are answered in the order act made them, joined by single spaces.
  for (const moderation::BanEdit::Piece& piece : edit.pieces) {
    if (!piece.write) {
      add(piece.text);
      continue;
    }
    const moderation::BanKind kind = edit.writes[*piece.write].list;
    const std::string_view file = kind == moderation::BanKind::ip_bans ? says::ip_bans_file : says::shadowbans_file;
    const std::string where = moderation::address(piece.address).to_string();
    // A result missing for the write counts as not saved, with an empty error text.
    const bool saved = *piece.write < written.size() && written[*piece.write].has_value();
    if (saved) {
      log_(cat({says::log_prefix, piece.text, " (", where, ")"}));
      add(cat({piece.text, piece.also, "."}));
      continue;
    }
    const std::string error = *piece.write < written.size() ? written[*piece.write].error() : std::string();
    // A write that failed leaves the change in force in memory only, and both the log and the
    // answer say so with the file name and the error.
    log_(cat({says::log_prefix, piece.text, " (", where, ")", says::until_stop, file, says::not_written, error, ")"}));
    add(cat({piece.text, piece.also, says::until_stop, file, says::not_written, error, ")."}));
  }
  // Closing comes after every piece, so the count of closed connections ends the answer; closing
  // none adds nothing.
  if (edit.closes_banned) {
    const std::size_t closed = close_banned(now);
    if (closed == 1) {
      add(says::one_closed);
    } else if (closed > 1) {
      add(cat({std::to_string(closed), says::many_closed}));
    }
  }
  return answer;
}

}  // namespace tarvo2::core
