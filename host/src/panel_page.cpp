// The moderation page and its forms: rendering the page and turning a posted
// form into an action. Addresses appear on the page only as references
// (panel_references.hpp).
#include <algorithm>
#include <string>

#include "ascii.hpp"
#include "crypto.hpp"
#include "panel.hpp"
#include "panel_find.hpp"

namespace tarvo2::host::panel {

namespace {

// ---------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------

constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
// Shown when boxes were ticked but not one of them still names a listed address.
constexpr std::string_view notice_out_of_date = "The page was out of date: refresh it and tick again.";
constexpr std::string_view notice_nothing = "Nothing was ticked.";
constexpr std::string_view notice_late = "The server did not answer in time: refresh to see what it did.";

// What an action named, for the trail, when the server loop did not answer.
core::panel::Outcome late_outcome(const core::panel::Action& action) {
  core::panel::Outcome out{std::string(notice_late), {}};
  auto add = [&](const protocol::IpAddress& ip, const std::string& name) {
    // Each hit has an empty player list, since no answer came back to fill one in.
    out.hits.push_back(core::panel::Hit{ip, name, {}});
  };
  if (auto* a = std::get_if<core::panel::Action::ChatShadowban>(&action.kind)) {
    for (const auto& [ip, name] : a->entries) add(ip, name);
  } else if (auto* b = std::get_if<core::panel::Action::IpBan>(&action.kind)) {
    for (const auto& [ip, name] : b->entries) add(ip, name);
  } else if (auto* l = std::get_if<core::panel::Action::Lift>(&action.kind)) {
    // A Lift carries no names, so its hits get empty names: chat lifts first, then IP lifts.
    for (const protocol::IpAddress& ip : l->chat) add(ip, {});
    for (const protocol::IpAddress& ip : l->ip) add(ip, {});
  }
  return out;
}
// Hidden by the style sheet until a checked box has the class shared (the form:has rule);
// player_rows sets that class.
constexpr std::string_view shared_note =
    "<p class=\"shared-note\">A ticked player shares an address: the action hits every player on it.</p>";
constexpr std::string_view refresh_seconds = "10";

constexpr std::string_view style_sheet =
    ":root{--bg:#f3f4f6;--card:#fff;--text:#1c2330;--muted:#677183;--line:#d8dce3;--accent:#2d6cdf;"
    "--danger:#c0392b;--tag:#fdebc8;--tag-text:#7a4a00;color-scheme:light dark}\n"
    "@media (prefers-color-scheme:dark){:root{--bg:#111418;--card:#1a1f27;--text:#e4e7ec;--muted:#98a1b2;"
    "--line:#2d3440;--accent:#6ea0ff;--danger:#ff6b5b;--tag:#4a3a14;--tag-text:#f4d488}}\n"
    "*{box-sizing:border-box}\n"
    "body{margin:0;background:var(--bg);color:var(--text);"
    "font:14px/1.45 system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}\n"
    "main{max-width:1120px;margin:0 auto;padding:24px 16px}\n"
    "h1{font-size:22px;margin:0 0 4px}\n"
    "h2{font-size:16px;margin:24px 0 8px}\n"
    ".meta{color:var(--muted);margin:0}\n"
    "a{color:var(--accent)}\n"
    ".notice{background:var(--card);border:1px solid var(--line);border-left:4px solid var(--accent);"
    "border-radius:8px;padding:10px 14px;margin:16px 0 0}\n"
    ".layout{display:grid;grid-template-columns:minmax(0,1fr) 176px;gap:16px;align-items:start}\n"
    ".table{background:var(--card);border:1px solid var(--line);border-radius:8px;overflow-x:auto}\n"
    "table{width:100%;border-collapse:collapse}\n"
    "th,td{padding:8px 12px;text-align:left;white-space:nowrap;border-bottom:1px solid var(--line)}\n"
    "tbody tr:last-child td{border-bottom:0}\n"
    "th{color:var(--muted);font-size:12px;font-weight:600}\n"
    ".pick,th:first-child{width:1%}\n"
    "th:last-child,td:last-child{width:100%}\n"
    ".pick input{margin:0;vertical-align:middle}\n"
    "label{cursor:pointer}\n"
    "td.empty{color:var(--muted);text-align:center;padding:20px 12px}\n"
    ".tag{display:inline-block;padding:1px 8px;border-radius:999px;background:var(--tag);"
    "color:var(--tag-text);font-size:12px}\n"
    ".actions{position:sticky;top:16px;display:flex;flex-direction:column;gap:8px}\n"
    "button{font:inherit;padding:8px 12px;background:var(--card);color:var(--text);"
    "border:1px solid var(--line);border-radius:8px;cursor:pointer}\n"
    "button:hover{border-color:var(--accent)}\n"
    "button.danger{color:var(--danger)}\n"
    "button.danger:hover{border-color:var(--danger)}\n"
    ".shared-note{display:none;margin:0;padding:8px 10px;border:1px solid var(--danger);border-radius:8px;"
    "background:var(--card);color:var(--danger);font-size:12px}\n"
    "form:has(input.shared:checked) .shared-note{display:block}\n"
    ".said td:last-child{white-space:normal;overflow-wrap:anywhere}\n"
    "tr:target td{background:var(--tag)}\n"
    ".who{color:var(--muted);font-size:12px}\n"
    ".find{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin:12px 0 0}\n"
    ".find input[type=search]{font:inherit;padding:7px 10px;min-width:16em;background:var(--card);color:var(--text);"
    "border:1px solid var(--line);border-radius:8px}\n"
    "section{scroll-margin-top:8px}\n"
    "@media (max-width:720px){.layout{grid-template-columns:1fr}th,td{padding:6px 8px}"
    ".actions{top:auto;bottom:0;z-index:1;flex-direction:row;flex-wrap:wrap;padding:8px 0;background:var(--bg)}"
    ".shared-note{flex-basis:100%}}\n";

// Standard UTF-8 encoding, one to four bytes by range. For U+00E9: 0xE9 >> 6 is 3, so 0xC0|3 gives
// 0xC3, and 0xE9 & 0x3F is 0x29, so 0x80|0x29 gives 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code points of a valid UTF-8 text.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes and the bits it contributes. For 0xC3,
    // n is 1 and cp starts at 0x03; with continuation byte 0xA9, cp becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    // The size check stops at the end of the text, so a sequence cut short yields a partial code
    // point rather than a read past the end.
    for (int k = 1; k <= n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += static_cast<std::size_t>(n) + 1;
  }
  return out;
}

// Form text with control characters removed and at most `limit`
// characters kept.
std::string clean_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : code_points(text)) {
    // Control characters are dropped before the limit is checked, so they never count toward it:
    // "a\tbcd" with limit 3 gives "abc".
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // Checked before appending, so a limit of 0 gives an empty string and the loop stops at the
    // first character past the limit.
    if (kept == limit) break;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

// A player name taken from a form: control characters removed, at most
// max_form_name characters kept.
std::string clean_name(std::string_view text) { return clean_text(text, max_form_name); }

// counted(1, "game", "games") gives "1 game"; 0 and 2 take the plural: "0 games", "2 games".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

constexpr std::string_view own_pages_referrer_policy = "same-origin";
constexpr std::string_view trail_not_written = "The moderation log could not be written (";
// The same number as the field's maxlength, but reason() enforces it on the server, since a post
// need not come from this form.
constexpr std::size_t max_reason = 200;
constexpr std::string_view reason_field =
    "<input type=\"text\" name=\"reason\" maxlength=\"200\" placeholder=\"Reason (optional)\" "
    "aria-label=\"Reason\">";

// The session's form token, carried by every form of its pages.
void form_token(std::string& out, const SignedIn& session) {
  // Every form that posts includes this, whether it is an action form or the sign-out form.
  out += "<input type=\"hidden\" name=\"csrf\" value=\"" + escape(session.csrf) + "\">\n";
}

// The page's search, carried by its action forms so that the page their
// answer leads to shows the same rows.
void kept_search(std::string& out, std::string_view find) {
  // With no search, no field is added, and back_to_page then leads to the bare panel path.
  if (!find.empty()) out += "<input type=\"hidden\" name=\"find\" value=\"" + escape(find) + "\">\n";
}

// The head of a section whose rows carry tick boxes: its heading and the
// form that posts what is ticked, with the session's token and the search.
void action_form_head(std::string& out, std::string_view id, std::string_view title, const std::string& link,
                      const SignedIn& session, std::string_view find) {
  out += "<section id=\"";
  out += id;
  out += "\">\n<h2>";
  out += title;
  // The form posts to the bare path; the search goes along as a hidden field, and back_to_page
  // turns it into the query of the redirect.
  out += "</h2>\n<form method=\"post\" action=\"" + link + "\" class=\"layout\">\n";
  form_token(out, session);
  kept_search(out, find);
}

// Who is signed in, and the sign-out button.
void signed_in_line(std::string& out, const SignedIn& session) {
  out += "<form method=\"post\" action=\"" + std::string(panel_path) + "\" class=\"meta\">Signed in as " +
         escape(session.moderator) + " ";
  form_token(out, session);
  out += "<button type=\"submit\" name=\"action\" value=\"sign-out\">Sign out</button></form>\n";
}

// The last actions of the trail, newest first.
void audit_section(std::string& out, const std::vector<moderation::AuditRecord>& records) {
  out +=
      "<section id=\"moderation-log\">\n"
      "<h2>Moderation log</h2>\n"
      "<div class=\"table said\"><table>\n"
      "<thead><tr><th>Time (UTC)</th><th>Moderator</th><th>Action</th><th>Reason</th><th>Result</th></tr></thead>\n"
      "<tbody>\n";
  // A single placeholder row spanning all five columns, so the table is never empty.
  if (records.empty()) out += "<tr><td class=\"empty\" colspan=\"5\">No action yet.</td></tr>\n";
  for (const moderation::AuditRecord& r : records) {
    out += "<tr><td>" + escape(r.time) + "</td><td>" + escape(r.moderator) + "</td><td>" + escape(r.action) +
           "</td><td>" + escape(r.reason) + "</td><td>" + escape(r.result) + "</td></tr>\n";
  }
  out +=
      "</tbody>\n"
      "</table></div>\n"
      "</section>\n";
}

std::string_view action_name(const core::panel::Action& action) {
  // Any kind other than these two is recorded as "lift".
  if (std::holds_alternative<core::panel::Action::ChatShadowban>(action.kind)) return "chat-shadowban";
  if (std::holds_alternative<core::panel::Action::IpBan>(action.kind)) return "ip-ban";
  return "lift";
}

// The optional reason of a form.
std::string reason(const std::vector<std::pair<std::string, std::string>>& form) {
  for (const auto& [name, value] : form) {
    // Only the first reason field is read, with control characters removed and cut to max_reason
    // characters; with no such field the reason is empty.
    if (name == "reason") return clean_text(value, max_reason);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// The page
// ---------------------------------------------------------------------------

namespace {

// The ban rows: shadowbans with the list code "chat", then IP bans with "ip".
void render(std::string& out, const Panel& panel, const core::panel::View& view, const Shown& shown) {
  // Counts every ban in both lists, hidden ones included, so box ids follow the view's order and i
  // stays 0 only when both lists are empty.
  std::size_t i = 0;
  auto rows = [&](const std::vector<core::panel::Entry>& list, const std::vector<std::vector<std::string>>& players,
                  const std::vector<bool>& kept, std::string_view code, std::string_view label) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const core::panel::Entry& e = list[k];
      // Numbered before the kept check, so a row keeps the same id whatever the search hides.
      std::string n = std::to_string(i++);
      if (!kept[k]) continue;
      out += "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"b" + n + "\" name=\"ban\" value=\"";
      out += code;
      out += '|';
      // The value is code|reference, which ticked_bans splits in that order.
      out += panel.reference(e.first);
      out += "\"></td><td><label for=\"b" + n + "\">";
      out += label;
      out += "</label></td><td>";
      out += escape(e.second);
      out += "</td><td>";
      // The player lists may be shorter than the ban list; a ban with no entry gets an empty cell.
      if (k < players.size()) {
        for (std::size_t j = 0; j < players[k].size(); ++j) {
          if (j > 0) out += ", ";
          out += escape(players[k][j]);
        }
      }
      out += "</td></tr>\n";
    }
  };
  rows(view.shadowbans, view.shadowban_players, shown.shadowbans, "chat", "Chat shadowban");
  rows(view.ip_bans, view.ip_ban_players, shown.ip_bans, "ip", "IP ban");
  // Both lists empty means no bans at all; otherwise, nothing shown means the search hid every
  // ban.
  if (i == 0)
    out += "<tr><td class=\"empty\" colspan=\"4\">No one is banned.</td></tr>\n";
  else if (shown.ban_count == 0)
    out += "<tr><td class=\"empty\" colspan=\"4\">No ban matches.</td></tr>\n";
}

void player_rows(std::string& out, const Panel& panel, const core::panel::View& view, const Shown& shown) {
  if (view.players.empty()) {
    out += "<tr><td class=\"empty\" colspan=\"8\">No one is signed in.</td></tr>\n";
    return;
  }
  if (shown.player_count == 0) {
    out += "<tr><td class=\"empty\" colspan=\"8\">No player matches.</td></tr>\n";
    return;
  }
  for (std::size_t i = 0; i < view.players.size(); ++i) {
    // shown.players is indexed like view.players, so a hidden player's index is simply skipped.
    if (!shown.players[i]) continue;
    const core::panel::Player& p = view.players[i];
    std::string n = std::to_string(i);
    out += "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"p" + n + "\" name=\"player\" value=\"";
    // The reference comes first, so a name containing '|' survives each_ticked's split at the
    // first bar. The whole value is escaped because the name is free text.
    out += escape(panel.reference(p.address) + "|" + p.name);
    // The shared class lets the style sheet show shared_note once a box for an address with other
    // players is ticked.
    out += p.same_address > 0 ? "\" class=\"shared\"" : "\"";
    out += "></td><td><label for=\"p" + n + "\">";
    out += escape(p.name);
    if (!p.tag.empty()) out += " <span class=\"who\">" + escape(p.tag) + "</span>";
    out += "</label></td><td>";
    if (!p.game) {
      out += '-';
    } else {
      out += std::to_string(p.game->id);
      if (p.game->host) out += " (host)";
    }
    out += "</td><td>";
    out += online_time(p.online_for);
    out += "</td><td>";
    out += escape(p.version);
    out += "</td><td>";
    if (p.shadowbanned) out += "<span class=\"tag\">shadowbanned</span>";
    out += "</td><td>";
    if (p.same_address > 0) out += counted(p.same_address, "other", "others");
    out += "</td><td>";
    if (p.newest_chat) {
      // newest_chat is an index into view.chat, and chat_rows gives each line the id chat-<index>,
      // so the link jumps to that row.
      out += "<a href=\"#chat-" + std::to_string(*p.newest_chat) + "\">";
      out += counted(p.chat_lines, "line", "lines");
      out += "</a>";
    }
    out += "</td></tr>\n";
  }
}

// The recent chat, newest first; each row's id is what a player's row links to.
void chat_rows(std::string& out, const core::panel::View& view, const Shown& shown) {
  if (view.chat.empty()) {
    out += "<tr><td class=\"empty\" colspan=\"4\">No one has chatted yet.</td></tr>\n";
    return;
  }
  bool any = false;
  for (std::size_t k = 0; k < view.chat.size(); ++k) {
    if (!shown.chat[k]) continue;
    any = true;
    const core::panel::ChatLine& line = view.chat[k];
    // The id uses the line's index in the whole view, not its place among shown rows, so players'
    // links match it under any search.
    out += "<tr id=\"chat-" + std::to_string(k) + "\"><td>";
    out += online_time(line.ago);
    out += " ago</td><td>";
    out += std::to_string(line.game);
    out += "</td><td>";
    out += escape(line.name);
    out += "</td><td>";
    out += escape(line.text);
    if (line.shadowbanned) out += " <span class=\"tag\">shadowbanned: seen only by its sender</span>";
    out += "</td></tr>\n";
  }
  // Chat exists but the search hid every line.
  if (!any) out += "<tr><td class=\"empty\" colspan=\"4\">No line matches.</td></tr>\n";
}

// The document's head and the page header: counts, Refresh and the
// self-refresh switch.
void page_head(std::string& out, const core::panel::View& view, const std::string& link, bool refresh,
               const SignedIn& session) {
  out +=
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"same-origin\">\n";
  // The browser reloads the same address every refresh_seconds seconds, and that address includes
  // refresh=1.
  if (refresh) out += "<meta http-equiv=\"refresh\" content=\"" + std::string(refresh_seconds) + "\">\n";
  out +=
      "<title>Moderation Panel</title>\n"
      "<style>\n";
  out += style_sheet;
  out +=
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<main>\n"
      "<header>\n"
      "<h1>Moderation Panel</h1>\n"
      "<p class=\"meta\">";
  out += counted(view.players.size(), "player online", "players online");
  out += " &middot; ";
  out += counted(view.games, "game", "games");
  // The link is the page as asked, search included, so Refresh keeps the search.
  out += " &middot; <a href=\"" + link + "\">Refresh</a> &middot; ";
  // Stop refreshing is the same link without the refresh field; the other choice adds refresh=1 to
  // it.
  if (refresh) {
    out += "<a href=\"" + link + "\">Stop refreshing</a></p>\n";
  } else {
    out += "<a href=\"" + with_field(link, "refresh", "1") + "\">Refresh every " + std::string(refresh_seconds) +
           " s</a></p>\n";
  }
  signed_in_line(out, session);
  out += "</header>\n";
}

// Links to the page's sections, and the search form: a GET back to the page
// that keeps the self-refresh, and says how much a search found. Signed-in
// pages name no key: the session's cookie goes with the search.
void find_bar(std::string& out, const std::string& link, bool refresh, std::string_view find,
              const core::panel::View& view, const Shown& shown) {
  out +=
      "<nav class=\"meta\"><a href=\"#players\">Players</a> &middot; <a href=\"#bans\">Bans</a> &middot; "
      "<a href=\"#chat\">Recent chat</a></nav>\n"
      "<form method=\"get\" action=\"";
  out += panel_path;
  out += "\" class=\"find\" role=\"search\">";
  // Keeps self-refresh on through a search.
  if (refresh) out += "<input type=\"hidden\" name=\"refresh\" value=\"1\">";
  out += "<input type=\"search\" name=\"find\" value=\"" + escape(find) + "\" maxlength=\"" + std::to_string(max_find) +
         "\" placeholder=\"Name, #tag or IP address\" aria-label=\"Find players and bans\"";
  // The search box takes focus on load only when the page is not reloading itself.
  if (!refresh) out += " autofocus";
  out += "><button type=\"submit\">Find</button>";
  // Show all drops the search but keeps refresh if it is on.
  if (!find.empty()) out += "<a href=\"" + (refresh ? with_field(link, "refresh", "1") : link) + "\">Show all</a>";
  out += "</form>\n";
  if (find.empty()) return;
  // Both ban lists together, e.g. 2 shadowbans and 1 IP ban give "of 3 bans".
  const std::size_t bans = view.shadowbans.size() + view.ip_bans.size();
  out += "<p class=\"meta\">Found for &quot;" + escape(find) + "&quot;: " + std::to_string(shown.player_count) +
         " of " + counted(view.players.size(), "player", "players") + ", " + std::to_string(shown.ban_count) + " of " +
         counted(bans, "ban", "bans") + ".</p>\n";
}

void players_section(std::string& out, const Panel& panel, const core::panel::View& view, const Shown& shown,
                     const std::string& link, const SignedIn& session, std::string_view find) {
  // This form's boxes post player fields of reference|name, read by ticked_players.
  action_form_head(out, "players", "Players", link, session, find);
  out +=
      "<div class=\"table\"><table>\n"
      "<thead><tr><th></th><th>Name</th><th>Game</th><th>Online for</th><th>Version</th><th>Chat</th>"
      "<th>Same address</th><th>Said</th></tr></thead>\n"
      "<tbody>\n";
  player_rows(out, panel, view, shown);
  out +=
      "</tbody>\n"
      "</table></div>\n"
      "<div class=\"actions\">"
      "<button type=\"submit\" name=\"action\" value=\"chat-shadowban\">Chat Shadowban</button>"
      "<button type=\"submit\" name=\"action\" value=\"ip-ban\" class=\"danger\">IP Ban</button>";
  out += reason_field;
  out += shared_note;
  out +=
      "</div>\n"
      "</form>\n"
      "</section>\n";
}

void bans_section(std::string& out, const Panel& panel, const core::panel::View& view, const Shown& shown,
                  const std::string& link, const SignedIn& session, std::string_view find) {
  action_form_head(out, "bans", "Bans", link, session, find);
  out +=
      "<div class=\"table\"><table>\n"
      "<thead><tr><th></th><th>Ban</th><th>Name</th><th>Signed in</th></tr></thead>\n"
      "<tbody>\n";
  // This form's boxes post ban fields of code|reference, read by ticked_bans.
  render(out, panel, view, shown);
  out +=
      "</tbody>\n"
      "</table></div>\n"
      "<div class=\"actions\">"
      "<button type=\"submit\" name=\"action\" value=\"lift\">Lift Ban</button>";
  out += reason_field;
  out +=
      "</div>\n"
      "</form>\n"
      "</section>\n";
}

void chat_section(std::string& out, const core::panel::View& view, const Shown& shown) {
  out +=
      "<section id=\"chat\">\n"
      "<h2>Recent chat</h2>\n"
      "<div class=\"table said\"><table>\n"
      "<thead><tr><th>Time</th><th>Game</th><th>Name</th><th>Line</th></tr></thead>\n"
      "<tbody>\n";
  chat_rows(out, view, shown);
  out +=
      "</tbody>\n"
      "</table></div>\n"
      "</section>\n";
}

}  // namespace

// Asks the server loop for a View over a channel, registers its addresses as references, filters
// rows by the search, and builds the whole page in one string. If the loop cannot take the request
// or does not answer within timing.loop_wait, it returns 503 and nothing is rendered.
Response Panel::page(const SignedIn& session, Instant now, bool refresh, std::string_view find) {
  auto [reply, answer] = channel::make<core::panel::View>();
  // try_send does not wait; if the queue does not take the request, the page fails at once.
  if (requests.try_send(Request{Request::View{std::move(reply)}}) != channel::SendResult::Sent) return error(503);
  std::optional<core::panel::View> got = answer.receive_for(timing.loop_wait);
  if (!got) return error(503);
  const core::panel::View& view = *got;

  // The notice act left for this session is taken here, so it is shown on one page only.
  std::optional<std::string> notice = access.sessions.take_notice(session.token, now, notice_life);
  // Must run before rendering: it makes the references printed on this page resolvable when its
  // forms are posted, and renews those still in view.
  references_.list(view, now);

  const std::string link(panel_path);
  // The page as asked for, search included: what Refresh reloads.
  const std::string here = find.empty() ? link : with_field(link, "find", find);
  // Computed once and passed to the search bar and every section, so the counts shown match the
  // rows drawn.
  const Shown rows = shown(view, find);

  std::string out;
  // Only preallocates; the page may grow beyond this.
  out.reserve(16384);
  page_head(out, view, here, refresh, session);
  find_bar(out, link, refresh, find, view, rows);
  if (notice) out += "<p class=\"notice\">" + escape(*notice) + "</p>\n";
  players_section(out, *this, view, rows, link, session, find);
  bans_section(out, *this, view, rows, link, session, find);
  chat_section(out, view, rows);
  audit_section(out, audit->recent());
  out +=
      "</main>\n"
      "</body>\n"
      "</html>\n";

  Response r;
  r.status = 200;
  r.content_type = std::string(html_type);
  r.body = std::move(out);
  // The page's referrer policy, matching the referrer meta tag written in page_head.
  r.referrer_policy = own_pages_referrer_policy;
  return r;
}

// ---------------------------------------------------------------------------
// The forms
// ---------------------------------------------------------------------------

namespace {

// Calls `take(before, after)` for each of the first max_form_entries
// fields named `field`, split at their first '|'; one without a bar is
// skipped.
template <class Take>
void each_ticked(const Form& form, std::string_view field, const Take& take) {
  // seen counts every matching field, those without a bar included, so the first match after
  // max_form_entries ends the loop.
  std::size_t seen = 0;
  for (const auto& [name, value] : form) {
    if (name != field) continue;
    if (seen++ == max_form_entries) break;
    const std::size_t bar = value.find('|');
    // A value without a bar cannot be split into two parts and is ignored.
    if (bar == std::string::npos) continue;
    const std::string_view text(value);
    take(text.substr(0, bar), text.substr(bar + 1));
  }
}

// The players a form ticked (`player` fields of reference|name), each
// reference a listed one.
template <class Find>
std::vector<core::panel::Entry> ticked_players(const Form& form, const Find& find) {
  std::vector<core::panel::Entry> entries;
  each_ticked(form, "player", [&](std::string_view reference, std::string_view name) {
    // A reference that is no longer listed is dropped without notice; the name is cleaned before
    // use.
    if (const protocol::IpAddress* ip = find(reference)) entries.emplace_back(*ip, clean_name(name));
  });
  return entries;
}

// The bans a form ticked (`ban` fields of ip|reference or chat|reference),
// each reference a listed one.
template <class Find>
core::panel::Action::Lift ticked_bans(const Form& form, const Find& find) {
  core::panel::Action::Lift lift;
  each_ticked(form, "ban", [&](std::string_view list, std::string_view reference) {
    // Any list code other than ip or chat is ignored.
    if (list != "ip" && list != "chat") return;
    if (const protocol::IpAddress* ip = find(reference)) (list == "ip" ? lift.ip : lift.chat).push_back(*ip);
  });
  return lift;
}

// The 303 back to the page, with the form's search, if any.
Response back_to_page(const Form& form) {
  Response r;
  r.status = 303;
  r.content_type = std::string(text_plain);
  r.location = std::string(panel_path);
  for (const auto& [name, value] : form) {
    if (name != "find") continue;
    // Only the first find field counts. It is cleaned and encoded, and if it is empty after
    // cleaning the redirect leads to the bare path.
    if (const std::string kept = clean_find(value); !kept.empty()) *r.location += "?find=" + encode(kept);
    break;
  }
  return r;
}

}  // namespace

// Reads the form into an action, carries it out, keeps the result or the reason it was refused as
// the session's notice, and answers with a 303 so the browser loads the page with a GET and shows
// that notice.
Response Panel::act(const SignedIn& session, const Form& form, Instant now) {
  std::expected<core::panel::Action, std::string_view> action = read_action(form);
  std::string notice;
  if (action) {
    // Each action, carried out or answered late, is recorded in the trail with the form's reason.
    std::optional<std::string> done = carry_out(session, std::move(*action), reason(form));
    // carry_out gives nothing only when the loop did not take the request; a late answer still
    // returns a notice.
    if (!done) return error(503);
    notice = std::move(*done);
  } else {
    notice = std::string(action.error());
  }
  access.sessions.set_notice(session.token, std::move(notice), now);
  return back_to_page(form);
}

std::expected<core::panel::Action, std::string_view> Panel::read_action(const Form& form) {
  const References::Lookup listed = references_.lookup();
  auto find = [&](std::string_view ref) { return listed.find(ref); };
  const std::string* which = nullptr;
  bool ticked = false;
  for (const auto& [name, value] : form) {
    // Only the first action field counts; later ones are ignored.
    if (!which && name == "action") which = &value;
    // Set by the mere presence of a box field, even one whose reference no longer resolves.
    if (name == "player" || name == "ban") ticked = true;
  }
  std::optional<core::panel::Action> action;
  if (which && (*which == "chat-shadowban" || *which == "ip-ban")) {
    std::vector<core::panel::Entry> entries = ticked_players(form, find);
    if (!entries.empty())
      action = *which == "ip-ban" ? core::panel::Action{core::panel::Action::IpBan{std::move(entries)}}
                                  : core::panel::Action{core::panel::Action::ChatShadowban{std::move(entries)}};
  } else if (which && *which == "lift") {
    core::panel::Action::Lift lift = ticked_bans(form, find);
    if (!lift.chat.empty() || !lift.ip.empty()) action = core::panel::Action{std::move(lift)};
  } else {
    ticked = false;  // no known action: nothing counts as ticked
  }
  // Known action, boxes posted but none resolved: out of date. Known action and no boxes: nothing
  // ticked. Unknown action: always nothing ticked.
  if (!action) return std::unexpected(ticked ? notice_out_of_date : notice_nothing);
  return std::move(*action);
}

std::optional<std::string> Panel::carry_out(const SignedIn& session, core::panel::Action action, std::string_view why) {
  // Copied before the action is moved into the request, so the trail and late_outcome can still
  // name it.
  const core::panel::Action sent = action;
  auto [reply, answer] = channel::make<core::panel::Outcome>();
  if (requests.try_send(Request{Request::Act{std::move(action), std::move(reply)}}) != channel::SendResult::Sent)
    return std::nullopt;
  std::optional<core::panel::Outcome> outcome = answer.receive_for(timing.loop_wait);
  // On a timeout the action may still take effect, so it is still recorded, with the late notice
  // as its result.
  if (!outcome) outcome = late_outcome(sent);
  return record(session, sent, why, std::move(*outcome));
}

std::string Panel::record(const SignedIn& session, const core::panel::Action& action, std::string_view why,
                          core::panel::Outcome outcome) {
  moderation::AuditRecord entry;
  // Time comes from the wall clock, in UTC, matching the log's Time (UTC) column.
  entry.time = moderation::utc_time(wall_clock());
  entry.moderator = session.moderator;
  entry.action = std::string(action_name(action));
  entry.reason = std::string(why);
  for (core::panel::Hit& hit : outcome.hits) {
    // The hit's name and players are moved into the trail record; the address is stored as text.
    entry.hits.push_back(moderation::AuditHit{hit.address.to_string(), std::move(hit.name), std::move(hit.players)});
  }
  entry.result = outcome.answer;
  // If the trail cannot be written, the action stands: the failure is logged and added to the
  // notice.
  if (auto written = audit->append(entry); !written) {
    const std::string file = audit->path() ? audit->path()->string() : std::string();
    if (log) log("moderation panel: " + file + " could not be written (" + written.error() + ")");
    // An answer "A" becomes "A The moderation log could not be written (error)."; an empty answer
    // gets no leading space.
    return outcome.answer + (outcome.answer.empty() ? "" : " ") + std::string(trail_not_written) + written.error() +
           ").";
  }
  return std::move(outcome.answer);
}

}  // namespace tarvo2::host::panel
