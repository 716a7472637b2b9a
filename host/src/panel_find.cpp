/*
 * Turns a moderation-page search into one flag per row and builds the links that carry it. A
 * Search decides once whether the text is a whole IP address, an address prefix, or a lowercased
 * piece of a name. shown runs it over the players first and gathers the plain names of the players
 * it keeps. Both ban lists and the chat are then checked, so a chat line follows its speaker's
 * row. encode and with_field percent-encode query fields, then HTML-escape them onto a link.
 */
#include "panel_find.hpp"

#include <set>

#include "ascii.hpp"
#include "ban_list.hpp"
#include "panel_text.hpp"
#include "utf8.hpp"

namespace tarvo2::host::panel {

namespace {

// A search, read once.
class Search {
 public:
  // An address turns name matching off entirely. Text ending in '.' or ':' that holds any other
  // character stays a name search.
  explicit Search(std::string_view text) : lower_(tarvo2::text::ascii_lower(text)) {
    if (auto ip = protocol::IpAddress::parse(text)) {
      address_ = core::moderation::address(*ip);
    } else if (!text.empty() && (text.back() == '.' || text.back() == ':') &&
               text.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos) {
      prefix_ = lower_;
    }
  }

  bool everything() const { return lower_.empty(); }
  bool name(std::string_view text) const {
    // Both sides are lowercased, so "ALI" finds "alice #12"; an address or prefix search never
    // matches a name.
    return !address_ && prefix_.empty() && tarvo2::text::ascii_lower(text).find(lower_) != std::string::npos;
  }
  bool address(const protocol::IpAddress& ip) const {
    if (address_) return *address_ == ip;
    // A prefix is compared against the printed address in lowercase, so hex digits of IPv6 match
    // in any case.
    return !prefix_.empty() && tarvo2::text::ascii_lower(ip.to_string()).starts_with(prefix_);
  }

 private:
  std::string lower_;
  std::optional<protocol::IpAddress> address_;
  std::string prefix_;
};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Counts code points: bytes that do not continue a UTF-8 sequence.
bool starts_code_point(unsigned char c) { return (c & 0xC0) != 0x80; }

}  // namespace

// Control bytes are dropped before counting. Each byte that starts a code point raises kept, and
// the 65th such byte ends the copy, so continuation bytes of the 64th character still get in.
// Trimming happens after the cut, so leading spaces count toward the 64.
std::string clean_find(std::string_view value) {
  std::string out;
  std::size_t kept = 0;
  for (unsigned char c : value) {
    if (is_control(c)) continue;
    if (starts_code_point(c) && kept++ == max_find) break;
    out += static_cast<char>(c);
  }
  return std::string(tarvo2::text::trim_unicode(out));
}

std::string find_text(std::string_view query) {
  // Only the first `find` field counts; with none the search is empty and keeps every row.
  for (const auto& [name, value] : fields(query)) {
    if (name == "find") return clean_find(value);
  }
  return {};
}

std::string label(const core::panel::Player& player) {
  return player.tag.empty() ? player.name : player.name + " " + player.tag;
}

Shown shown(const core::panel::View& view, std::string_view find) {
  const Search search(find);
  Shown out;
  std::set<std::string_view> names;
  for (const core::panel::Player& p : view.players) {
    // A flag is pushed for every player, kept or not, so out.players lines up index by index with
    // view.players.
    const bool kept = search.everything() || search.name(label(p)) || search.address(p.address);
    out.players.push_back(kept);
    if (!kept) continue;
    ++out.player_count;
    names.insert(p.name);
  }
  // Entries are address and name pairs; covered[k] holds names tied to entry k, and a missing
  // covered row adds none. Each kept ban adds one to ban_count.
  auto bans = [&](const std::vector<core::panel::Entry>& list, const std::vector<std::vector<std::string>>& covered,
                  std::vector<bool>& flags) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      bool kept = search.everything() || search.name(list[k].second) || search.address(list[k].first);
      if (k < covered.size()) {
        for (const std::string& n : covered[k]) kept = kept || search.name(n);
      }
      flags.push_back(kept);
      out.ban_count += kept ? 1 : 0;
    }
  };
  bans(view.shadowbans, view.shadowban_players, out.shadowbans);
  bans(view.ip_bans, view.ip_ban_players, out.ip_bans);
  for (const core::panel::ChatLine& line : view.chat) {
    // names holds the plain names, without tags, of kept players. This lets an address search also
    // keep the chat lines of the players it found.
    out.chat.push_back(search.everything() || names.contains(line.name) || search.name(line.name));
  }
  return out;
}

// Bytes outside the unreserved set become %XX in uppercase hex, one byte at a time. For example, a
// space becomes %20, and a two-byte UTF-8 character becomes two escapes.
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string with_field(std::string_view link, std::string_view name, std::string_view value) {
  std::string out(link);
  // The first field opens the query with '?'; later ones are joined by "&amp;" because the link is
  // written into HTML as it stands.
  out += link.find('?') == std::string_view::npos ? "?" : "&amp;";
  out += escape(encode(name));
  out += '=';
  out += escape(encode(value));
  return out;
}

}  // namespace tarvo2::host::panel
