// The core's side of the moderation panel: the view of players and bans, the
// moderation actions with their one-line answers, and the stats snapshot.
// Every request is answered at once on its own reply channel; an answer the
// panel no longer waits for is dropped with the channel.
#include <algorithm>
#include <string>

#include "server.hpp"

namespace tarvo2::server {

namespace {

// Fixed texts of the moderation answers and log lines.
namespace text {
constexpr std::string_view shadowbans_file = "chat-shadowbans.json";
constexpr std::string_view ip_bans_file = "ip-bans.json";
constexpr std::string_view shadowbanned = " is chat-shadowbanned";
constexpr std::string_view shadowbanned_already = " was chat-shadowbanned already.";
constexpr std::string_view ip_banned = " is IP-banned";
constexpr std::string_view ip_banned_already = " was IP-banned already.";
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
}  // namespace text

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The name with ASCII letters lowercased, other bytes unchanged.
std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string ServerCore::moderated(const std::optional<std::expected<void, std::string>>& change,
                                  const IpAddress& address, std::string_view done, std::string_view already,
                                  std::string_view file) {
  if (!change) return std::string(already);
  const std::string where = moderation::address(address).to_string();
  if (*change) {
    log(cat({text::log_prefix, done, " (", where, ")"}));
    return cat({done, "."});
  }
  const std::string& error = change->error();
  log(cat({text::log_prefix, done, " (", where, ")", text::until_stop, file, text::not_written, error, ")"}));
  return cat({done, text::until_stop, file, text::not_written, error, ")."});
}

panel::View ServerCore::moderation_view(Instant now) const {
  panel::View view;
  for (const auto& [id, c] : connections) {
    if (!c.user) continue;
    const User& u = *c.user;
    panel::Player p;
    p.name = u.name;
    p.version = u.version;
    p.online_for = now - c.connected_at;
    if (u.game) {
      const Game* g = find_game(*u.game);
      p.game = panel::PlayerGame{*u.game, g && !g->members.empty() && g->members.front().user == u.id};
    }
    p.address = moderation::address(c.address);
    p.shadowbanned = shadowbans.contains(p.address);
    view.players.push_back(std::move(p));
  }
  std::vector<std::string> keys;
  std::vector<std::size_t> order(view.players.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    keys.push_back(fold(view.players[i].name));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return view.players[a].address < view.players[b].address;
  });
  std::vector<panel::Player> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(view.players[i]));
  view.players = std::move(sorted);

  for (const auto& [ip, name] : shadowbans.iter()) view.shadowbans.emplace_back(ip, name);
  for (const auto& [ip, name] : ip_bans.iter()) view.ip_bans.emplace_back(ip, name);
  view.games = games.size();
  return view;
}

std::vector<stats::PublicGame> ServerCore::public_stats() const {
  std::vector<stats::PublicGame> out;
  for (const auto& [id, g] : games) {
    if (g.attributes.is_private || g.members.empty()) continue;
    stats::PublicGame p;
    p.challenge_type = g.attributes.challenge_type;
    p.challenge = g.attributes.challenge_id;
    p.activity = g.current_activity;
    p.in_progress = !g.phase.is<GamePhase::Lobby>();
    for (const Member& m : g.members) p.players.push_back(m.name);
    out.push_back(std::move(p));
  }
  return out;
}

void ServerCore::moderate(panel::Request request, Instant now) {
  if (auto* view = std::get_if<panel::Request::View>(&request.kind)) {
    view->reply.try_send(moderation_view(now));  // a panel that stopped waiting is ignored
    return;
  }
  if (auto* wanted = std::get_if<panel::Request::Stats>(&request.kind)) {
    stats::Stats snapshot;
    snapshot.players_online = players_online();
    snapshot.games = public_stats();
    wanted->reply.try_send(std::move(snapshot));
    return;
  }
  auto& act = std::get<panel::Request::Act>(request.kind);

  // The action works on the lists as they are on disk.
  refresh_bans(now);

  std::vector<std::string> pieces;
  auto ban = [&](moderation::BanList& list, const std::vector<panel::Entry>& entries, std::string_view done,
                 std::string_view already, std::string_view file) {
    for (const auto& [ip, name] : entries) {
      auto change = list.insert(ip, name);
      pieces.push_back(moderated(change, ip, cat({name, done}), cat({name, already}), file));
    }
  };
  auto lift = [&](moderation::BanList& list, const std::vector<IpAddress>& addresses, std::string_view what,
                  std::string_view not_in_force, std::string_view file) {
    for (const IpAddress& ip : addresses) {
      auto removed = list.remove(ip);
      if (!removed) {
        pieces.emplace_back(not_in_force);
        continue;
      }
      pieces.push_back(moderated(std::optional(std::move(removed->saved)), ip,
                                 cat({what, removed->name, text::lifted}), {}, file));
    }
  };

  if (auto* a = std::get_if<panel::Action::ChatShadowban>(&act.action.kind)) {
    ban(shadowbans, a->entries, text::shadowbanned, text::shadowbanned_already, text::shadowbans_file);
  } else if (auto* a = std::get_if<panel::Action::IpBan>(&act.action.kind)) {
    ban(ip_bans, a->entries, text::ip_banned, text::ip_banned_already, text::ip_bans_file);
    std::size_t closed = close_banned(now);
    if (closed == 1) {
      pieces.emplace_back(text::one_closed);
    } else if (closed > 1) {
      pieces.push_back(cat({std::to_string(closed), text::many_closed}));
    }
  } else if (auto* a = std::get_if<panel::Action::Lift>(&act.action.kind)) {
    lift(shadowbans, a->chat, text::chat_lifted, text::chat_not_in_force, text::shadowbans_file);
    lift(ip_bans, a->ip, text::ip_lifted, text::ip_not_in_force, text::ip_bans_file);
  }

  std::string answer;
  for (const std::string& piece : pieces) {
    if (!answer.empty()) answer += ' ';
    answer += piece;
  }
  act.reply.try_send(std::move(answer));
}

}  // namespace tarvo2::server
