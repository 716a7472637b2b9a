// The moderation page and its forms: decoding and escaping, the rendered
// page, and what a posted form turns into, through a running panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel_find.hpp"
#include "panel_fixture.hpp"

namespace tarvo2::host::panel {
namespace {

using namespace paneltest;
using namespace std::chrono_literals;

// Each case traces decode: '+' becomes a space, %XX accepts hex digits of either case, and a '%'
// not followed by two hex digits stays literal ("%4", "%zz1", "100%"). Bytes that do not form
// valid UTF-8 are replaced and never passed through. A lone or truncated lead byte becomes one
// replacement, while the last two cases yield one replacement per byte: three and two.
TEST(PanelText, DecodeFieldsAndEscape) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"a+b", "a b"},
           {"%41%2b%2B", "A++"},
           {"%e2%82%AC", "\xE2\x82\xAC"},
           {"%", "%"},
           {"%4", "%4"},
           {"%zz1", "%zz1"},
           {"100%", "100%"},
           {"%ff", "\xEF\xBF\xBD"},
           {"a%C3", "a\xEF\xBF\xBD"},
           // A truncated sequence is one replacement; the byte after it stays.
           {"%E2%82A",
            "\xEF\xBF\xBD"
            "A"},
           {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(decode(c.in), c.out) << c.in;
  }

  using F = std::vector<std::pair<std::string, std::string>>;
  // fields splits at '&' and drops empty pieces, then splits each piece at its first '=' only, so
  // "c=x=y" keeps "x=y" as the value. A piece with no '=' gets an empty value, an empty name is
  // kept, and repeated names stay in their order.
  EXPECT_EQ(fields("a=1&&b&c=x=y&a=2&=v&"), (F{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"a", "2"}, {"", "v"}}));
  // Decoding happens after splitting, so an encoded '=' or '&' (%3D, %26) lands inside a name or
  // value instead of splitting it, and '+' in a name becomes a space.
  EXPECT_EQ(fields("k%3D=%26&x+y=%7C"), (F{{"k=", "&"}, {"x y", "|"}}));
  // Empty input and input made only of separators both give no fields.
  EXPECT_TRUE(fields("").empty());
  EXPECT_TRUE(fields("&&&").empty());

  // escape rewrites the five characters that carry meaning in HTML text and attributes, the
  // apostrophe as a numeric reference.
  EXPECT_EQ(escape("<a href=\"x\">Tom & Jerry's</a>"), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Bytes at or above 0x80 pass through untouched, so UTF-8 text survives escaping.
  EXPECT_EQ(escape("plain \xC3\xA9"), "plain \xC3\xA9");
}

// Expected texts: whole seconds under a minute, whole minutes under an hour, otherwise hours with
// the minutes padded to two digits; hours are not capped, as "100 h 59 min" shows.
TEST(PanelText, OnlineTimes) {
  struct Case {
    long long seconds;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0, "0 s"},
                                         {59, "59 s"},
                                         {60, "1 min"},
                                         {119, "1 min"},
                                         {3599, "59 min"},
                                         {3600, "1 h 00 min"},
                                         {3900, "1 h 05 min"},
                                         {7384, "2 h 03 min"},
                                         {100 * 3600 + 59 * 60 + 59, "100 h 59 min"}}) {
    // Adding 999 ms to every case shows that fractions are dropped, not rounded: 119.999 s still
    // reads "1 min" and 59.999 s reads "59 s"; 7384 s is 2 × 3600 + 184, so "2 h 03 min".
    EXPECT_EQ(online_time(std::chrono::seconds(c.seconds) + 999ms), c.text) << c.seconds;
  }
}

// A script's request: no browser header at all.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\n\r\n"; }

// Fixed addresses, one of them IPv6; the page tests check that their text never appears in a
// rendered page, only their references.
const protocol::IpAddress ana_ip = *protocol::IpAddress::parse("192.0.2.1");
const protocol::IpAddress bob_ip = *protocol::IpAddress::parse("2001:db8::1");
const protocol::IpAddress cy_ip = *protocol::IpAddress::parse("192.0.2.3");
const protocol::IpAddress dee_ip = *protocol::IpAddress::parse("198.51.100.7");

// Each player entry is name, version, online time, game, address and shadowbanned flag. Ana's name
// and the version "<b>" test escaping, bob's 7384.5 s renders as "2 h 03 min", and Cy has no game,
// which renders as "-".
core::panel::View sample_view() {
  core::panel::View v;
  v.players = {
      {"Ana's", "<b>", 59s, core::panel::PlayerGame{12, true}, ana_ip, true},
      {"bob", "1.0", 7384s + 500ms, core::panel::PlayerGame{12, false}, bob_ip, false},
      {"Cy", "1.0", 3600s, std::nullopt, cy_ip, false},
  };
  // Ana is both shadowbanned and IP-banned. Dee is IP-banned but not online, so a ban row does not
  // need a matching player row.
  v.shadowbans = {{ana_ip, "Ana's"}};
  v.ip_bans = {{ana_ip, "Ana's"}, {dee_ip, "Dee & co"}};
  // The count is one game while two players carry game 12, so the number shown comes from this
  // field, not from the rows.
  v.games = 1;
  return v;
}

// Signs in once per test in SetUp; page and form then reuse that session's cookie and form token.
class PanelPage : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    session_ = sign_in();
  }
  Reply page() { return get_page(session_); }
  Reply form(std::string_view body) { return post_form(session_, body); }
  Signed session_;
  // The panel's reference for an address, the value forms carry in place of the address itself.
  std::string ref(const protocol::IpAddress& ip) { return panel().reference(ip); }
  // The notice shown by the next page, or empty.
  std::string next_notice() {
    // Loading the page consumes the notice, so a second call returns empty unless another form was
    // posted in between.
    auto body = page().body;
    auto at = body.find("<p class=\"notice\">");
    if (at == std::string::npos) return {};
    // 18 is the length of the opening tag searched for above.
    at += 18;
    return body.substr(at, body.find("</p>\n", at) - at);
  }
};

TEST_F(PanelPage, RowsCountsAndEscaping) {
  loop().set_view(sample_view());
  auto r = page();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // No cross-origin read permission is granted to the page.
  EXPECT_EQ(r.head.find("Access-Control-Allow-Origin"), std::string::npos);
  const std::string& b = r.body;
  EXPECT_TRUE(b.starts_with("<!doctype html>\n<html lang=\"en\">\n")) << b.substr(0, 80);
  EXPECT_TRUE(b.ends_with("</main>\n</body>\n</html>\n"));
  EXPECT_NE(b.find("<title>Moderation Panel</title>"), std::string::npos);
  // Forms send their origin back to the page, and nowhere else.
  EXPECT_NE(b.find("<meta name=\"referrer\" content=\"same-origin\">"), std::string::npos);
  EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
  // No link, form or redirect of a signed-in page names the key.
  EXPECT_EQ(b.find(std::string(key_text)), std::string::npos);
  EXPECT_EQ(b.find("key="), std::string::npos);
  const std::string link = "/moderationpanel";
  // Counts come from the view: three player rows and games = 1, each pluralised by its own number.
  EXPECT_NE(b.find("<p class=\"meta\">3 players online &middot; 1 game &middot; <a href=\"" + link +
                   "\">Refresh</a> &middot; <a href=\"" + link + "?refresh=1\">Refresh every 10 s</a></p>\n"),
            std::string::npos);
  EXPECT_NE(b.find("<form method=\"post\" action=\"/moderationpanel\" class=\"meta\">Signed in as admin "
                   "<input type=\"hidden\" name=\"csrf\" value=\"" +
                   session_.csrf +
                   "\">\n<button type=\"submit\" name=\"action\" value=\"sign-out\">Sign out</button></form>\n"),
            std::string::npos);
  // No form has been posted since sign-in, so there is no notice.
  EXPECT_EQ(b.find("class=\"notice\""), std::string::npos);

  // There is one row per player, in view order, with ids p0, p1 and p2. The checkbox value is the
  // reference, '|' and the escaped name. The columns after it are name, game (with "(host)"),
  // online time, version, tags, and two empty cells for a shared address and chat.
  const std::string rows =
      "<tbody>\n"
      "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"p0\" name=\"player\" value=\"" +
      ref(ana_ip) +
      "|Ana&#39;s\"></td><td><label for=\"p0\">Ana&#39;s</label></td><td>12 (host)</td><td>59 s</td>"
      "<td>&lt;b&gt;</td><td><span class=\"tag\">shadowbanned</span></td><td></td><td></td></tr>\n"
      "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"p1\" name=\"player\" value=\"" +
      ref(bob_ip) +
      "|bob\"></td><td><label for=\"p1\">bob</label></td><td>12</td><td>2 h 03 "
      "min</td><td>1.0</td><td></td><td></td><td></td></tr>\n"
      "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"p2\" name=\"player\" value=\"" +
      ref(cy_ip) +
      "|Cy\"></td><td><label for=\"p2\">Cy</label></td><td>-</td><td>1 h 00 "
      "min</td><td>1.0</td><td></td><td></td><td></td></tr>\n"
      "</tbody>\n";
  EXPECT_NE(b.find(rows), std::string::npos) << b;
  // Shadowbans come before IP bans and are numbered b0 onward across both. Each value is "chat|"
  // or "ip|" followed by the reference, never the address.
  const std::string bans =
      "<tbody>\n"
      "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"b0\" name=\"ban\" value=\"chat|" +
      ref(ana_ip) +
      "\"></td><td><label for=\"b0\">Chat shadowban</label></td><td>Ana&#39;s</td><td></td></tr>\n"
      "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"b1\" name=\"ban\" value=\"ip|" +
      ref(ana_ip) +
      "\"></td><td><label for=\"b1\">IP ban</label></td><td>Ana&#39;s</td><td></td></tr>\n"
      "<tr><td class=\"pick\"><input type=\"checkbox\" id=\"b2\" name=\"ban\" value=\"ip|" +
      ref(dee_ip) +
      "\"></td><td><label for=\"b2\">IP ban</label></td><td>Dee &amp; co</td><td></td></tr>\n"
      "</tbody>\n";
  EXPECT_NE(b.find(bans), std::string::npos) << b;
  // The search form gets the page; both other forms post back to it;
  // addresses never appear in it.
  const std::string form_tag = "<form method=\"post\" action=\"" + link + "\" class=\"layout\">";
  const std::string search_tag = "<form method=\"get\" action=\"/moderationpanel\" class=\"find\" role=\"search\">";
  // find differing from rfind means the action form tag occurs at least twice.
  EXPECT_NE(b.find(form_tag), b.rfind(form_tag));
  // Each form carries the session's token and a reason field.
  const std::string token = form_tag + "\n<input type=\"hidden\" name=\"csrf\" value=\"" + session_.csrf + "\">\n";
  EXPECT_NE(b.find(token), b.rfind(token));
  // Below the header (and its sign-out form): the search form, then the
  // action forms.
  EXPECT_EQ(b.find("<form ", b.find("</header>")), b.find(search_tag));
  // The first form after the header is the search form, and the next form after the search form is
  // an action form, so the order is checked position by position.
  EXPECT_EQ(b.find("<form ", b.find(search_tag) + 1), b.find(form_tag));
  for (const char* address : {"192.0.2.1", "2001:db8::1", "192.0.2.3", "198.51.100.7"}) {
    EXPECT_EQ(b.find(address), std::string::npos) << address;
  }
  EXPECT_NE(b.find("value=\"chat-shadowban\">Chat Shadowban</button>"), std::string::npos);
  EXPECT_NE(b.find("value=\"ip-ban\" class=\"danger\">IP Ban</button>"), std::string::npos);
  EXPECT_NE(b.find("value=\"lift\">Lift Ban</button>"), std::string::npos);
  // References are 24 characters long and differ between addresses.
  EXPECT_EQ(ref(ana_ip).size(), 24u);
  EXPECT_NE(ref(ana_ip), ref(cy_ip));
}

TEST_F(PanelPage, EmptyAndSingularPages) {
  // With no view set, the loop answers a default View: zero of everything. Each table shows its
  // empty row spanning all its columns: 8 for players, 4 for bans and for chat.
  auto empty = page().body;
  EXPECT_NE(empty.find("0 players online &middot; 0 games &middot;"), std::string::npos);
  EXPECT_NE(empty.find("<tbody>\n<tr><td class=\"empty\" colspan=\"8\">No one is signed in.</td></tr>\n</tbody>"),
            std::string::npos);
  EXPECT_NE(empty.find("<tbody>\n<tr><td class=\"empty\" colspan=\"4\">No one is banned.</td></tr>\n</tbody>"),
            std::string::npos);
  EXPECT_NE(empty.find("<tbody>\n<tr><td class=\"empty\" colspan=\"4\">No one has chatted yet.</td></tr>\n</tbody>"),
            std::string::npos);

  core::panel::View one;
  one.players = {{"Solo", "2", 1s, std::nullopt, cy_ip, false}};
  one.games = 2;
  loop().set_view(one);
  // One player is singular while two games stay plural, so each count picks its own form.
  EXPECT_NE(page().body.find("1 player online &middot; 2 games &middot;"), std::string::npos);
}

TEST_F(PanelPage, SharedAddressesCoveredPlayersRecentChatAndRefresh) {
  const protocol::IpAddress eve_ip = ana_ip;  // Ana and Eve share an address
  core::panel::View v;
  // The three trailing numbers are how many others share the address, how many chat lines the
  // player said, and the index of its first line. Ana's 1, 2, 0 renders "1 other" and a "2 lines"
  // link to #chat-0. Cy's 0, 1, 2 gives an empty cell and "1 line" to #chat-2. Eve's unset index
  // gives no link.
  v.players = {
      {"Ana", "1.0", 5s, core::panel::PlayerGame{12, true}, ana_ip, true, 1, 2, 0},
      {"Cy", "1.0", 5s, std::nullopt, cy_ip, false, 0, 1, 2},
      {"Eve", "1.0", 5s, core::panel::PlayerGame{12, false}, eve_ip, true, 1, 0, std::nullopt},
  };
  v.shadowbans = {{ana_ip, "Ana"}};
  // Names covered by each shadowban, matched to the shadowbans by position; the IP bans get one
  // empty list, for Dee.
  v.shadowban_players = {{"Ana", "Eve"}};
  v.ip_bans = {{dee_ip, "Dee"}};
  v.ip_ban_players = {{}};
  // Chat entries are age, game, name, text and a shadowbanned flag. Rows keep this order, and ages
  // of 5 s, 61 s and 125 s show as "5 s ago", "1 min ago" and "2 min ago".
  v.chat = {
      {5s, 12, "Ana", "<script>x</script>", true},
      {61s, 12, "Ana", "it's me", true},
      {125s, 7, "Cy", "hi & bye", false},
  };
  loop().set_view(v);
  const std::string b = page().body;
  const std::string link = "/moderationpanel";
  struct Fact {
    std::string text;
    bool present;
  };
  for (const Fact& f : std::vector<Fact>{
           // Rows of players who share an address carry the class the note keys on.
           {"id=\"p0\" name=\"player\" value=\"" + ref(ana_ip) + "|Ana\" class=\"shared\"></td>", true},
           {"id=\"p1\" name=\"player\" value=\"" + ref(cy_ip) + "|Cy\"></td>", true},
           {"id=\"p2\" name=\"player\" value=\"" + ref(eve_ip) + "|Eve\" class=\"shared\"></td>", true},
           {"<th>Chat</th><th>Same address</th><th>Said</th></tr>", true},
           {"<span class=\"tag\">shadowbanned</span></td><td>1 other</td><td><a href=\"#chat-0\">2 "
            "lines</a></td></tr>\n",
            true},
           {"<td>1.0</td><td></td><td></td><td><a href=\"#chat-2\">1 line</a></td></tr>\n", true},
           {"<span class=\"tag\">shadowbanned</span></td><td>1 other</td><td></td></tr>\n", true},
           // The note before posting, shown by the style sheet alone.
           {"class=\"danger\">IP Ban</button><input type=\"text\" name=\"reason\" maxlength=\"200\" "
            "placeholder=\"Reason (optional)\" aria-label=\"Reason\"><p class=\"shared-note\">A ticked player shares "
            "an address: the action hits every player on it.</p></div>",
            true},
           {"form:has(input.shared:checked) .shared-note{display:block}", true},
           {".actions{top:auto;bottom:0;", true},
           // Each ban lists the signed-in players it covers.
           {"<th>Name</th><th>Signed in</th></tr>", true},
           {"Chat shadowban</label></td><td>Ana</td><td>Ana, Eve</td></tr>\n", true},
           {"IP ban</label></td><td>Dee</td><td></td></tr>\n", true},
           // Recent chat, newest first, escaped, shadowbanned lines marked.
           {"<h2>Recent chat</h2>", true},
           {"<tbody>\n<tr id=\"chat-0\"><td>5 s ago</td><td>12</td><td>Ana</td><td>&lt;script&gt;x&lt;/script&gt; "
            "<span class=\"tag\">shadowbanned: seen only by its sender</span></td></tr>\n"
            "<tr id=\"chat-1\"><td>1 min ago</td><td>12</td><td>Ana</td><td>it&#39;s me "
            "<span class=\"tag\">shadowbanned: seen only by its sender</span></td></tr>\n"
            "<tr id=\"chat-2\"><td>2 min ago</td><td>7</td><td>Cy</td><td>hi &amp; bye</td></tr>\n</tbody>",
            true},
           {"<script", false},
           {"http-equiv=\"refresh\"", false},
           {"<a href=\"" + link + "?refresh=1\">Refresh every 10 s</a>", true},
       }) {
    // Each fact is a fragment that must be present or absent. "<script" is absent even though a
    // chat line contains it, because the text is escaped, and no refresh meta appears without the
    // query.
    EXPECT_EQ(b.find(f.text) != std::string::npos, f.present) << f.text;
  }

  // Asked for, the page reloads itself every 10 seconds and offers to stop.
  auto with = [&](std::string_view query) { return get_page(session_, query).body; };
  // refresh=1 puts the refresh meta right after the referrer meta and turns the second link into
  // "Stop refreshing".
  const std::string refreshing = with("?refresh=1");
  EXPECT_NE(refreshing.find("<meta name=\"referrer\" content=\"same-origin\">\n<meta http-equiv=\"refresh\" "
                            "content=\"10\">\n<title>"),
            std::string::npos);
  EXPECT_NE(
      refreshing.find("<a href=\"" + link + "\">Refresh</a> &middot; <a href=\"" + link + "\">Stop refreshing</a></p>"),
      std::string::npos);
  // refresh=0 leaves the meta out.
  EXPECT_EQ(with("?refresh=0").find("http-equiv"), std::string::npos);
}

// find_text reads only the first find field, ignores others such as key, trims outer spaces, drops
// control characters (tab, DEL) and caps the result at max_find characters. The last case shows
// that the cap counts characters, not bytes: the two-byte character plus max_find − 1 letters are
// kept.
TEST(PanelText, TheSearchOfAPageQuery) {
  struct Case {
    std::string query, find;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"key=k&find=", ""},
           {"key=k&find=+ali+", "ali"},
           {"find=a%09b%7F", "ab"},
           {"find=a&find=b", "a"},
           {"find=" + std::string(100, 'x'), std::string(max_find, 'x')},
           {"find=%C3%A9" + std::string(70, 'y'), "\xC3\xA9" + std::string(max_find - 1, 'y')},
       }) {
    EXPECT_EQ(find_text(c.query), c.find) << c.query;
  }
}

// 2 players named alike, 2 more, a shadowban of one of the first, an IP ban
// of someone gone, and chat from three names.
core::panel::View many_view() {
  core::panel::View v;
  v.players = {
      {"Alice", "1.0", 5s, std::nullopt, ana_ip, false},
      {"alice", "1.0", 5s, std::nullopt, cy_ip, true},
      {"Bob", "1.0", 5s, std::nullopt, *protocol::IpAddress::parse("203.0.113.5"), false},
      {"bobby", "1.0", 5s, std::nullopt, bob_ip, false},
  };
  // Tags go on the two names that differ only in case.
  v.players[0].tag = "#1234";
  v.players[1].tag = "#5678";
  v.shadowbans = {{cy_ip, "alice"}};
  // The shadowban of cy_ip covers alice, listed here with her tag.
  v.shadowban_players = {{"alice #5678"}};
  v.ip_bans = {{dee_ip, "Mallory"}};
  v.ip_ban_players = {{}};
  v.chat = {{1s, 3, "Bob", "hi", false}, {2s, 3, "alice", "yo", true}, {3s, 4, "Zed", "bye", false}};
  return v;
}

TEST_F(PanelPage, ASearchKeepsTheRowsItFinds) {
  loop().set_view(many_view());
  struct Case {
    std::string find;
    std::vector<int> players;  // positions kept
    std::vector<int> bans;     // b0 the shadowban, b1 the IP ban
    std::vector<int> chat;
  };
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 3}, {0, 1}, {0, 1, 2}},
      {"ali", {0, 1}, {0}, {1}},
      {"alice #56", {1}, {0}, {1}},
      {"#1234", {0}, {}, {}},
      {"BOB", {2, 3}, {}, {0}},
      {"203.0.113.5", {2}, {}, {0}},
      {"::ffff:203.0.113.5", {2}, {}, {0}},
      {"192.0.2.1", {0}, {}, {}},
      {"192.0.2.", {0, 1}, {0}, {1}},
      {"2001:DB8:", {3}, {}, {}},
      {"198.51.100.7", {}, {1}, {}},
      {"mall", {}, {1}, {}},
      {"zed", {}, {}, {2}},
      {"nobody", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const std::string b = get_page(session_, "?find=" + encode(c.find)).body;
    for (int i = 0; i < 4; ++i) {
      const bool kept = std::find(c.players.begin(), c.players.end(), i) != c.players.end();
      // Ids keep each row's position in the full view, so "BOB" expects p2 and p3 even though they
      // are the only player rows shown.
      EXPECT_EQ(b.find("id=\"p" + std::to_string(i) + "\"") != std::string::npos, kept) << c.find << " p" << i;
    }
    for (int i = 0; i < 2; ++i) {
      const bool kept = std::find(c.bans.begin(), c.bans.end(), i) != c.bans.end();
      EXPECT_EQ(b.find("id=\"b" + std::to_string(i) + "\"") != std::string::npos, kept) << c.find << " b" << i;
    }
    for (int i = 0; i < 3; ++i) {
      const bool kept = std::find(c.chat.begin(), c.chat.end(), i) != c.chat.end();
      EXPECT_EQ(b.find("id=\"chat-" + std::to_string(i) + "\"") != std::string::npos, kept) << c.find << " chat" << i;
    }
    // Each table with nothing kept shows its own "No … matches." row.
    EXPECT_EQ(b.find("No player matches.") != std::string::npos, c.players.empty()) << c.find;
    EXPECT_EQ(b.find("No ban matches.") != std::string::npos, c.bans.empty()) << c.find;
    EXPECT_EQ(b.find("No line matches.") != std::string::npos, c.chat.empty()) << c.find;
    // The summary line appears only for a non-empty search.
    EXPECT_EQ(b.find("<p class=\"meta\">Found for") != std::string::npos, !c.find.empty()) << c.find;
    // No address appears in the page but the one searched for.
    for (const char* address : {"192.0.2.1", "192.0.2.3", "203.0.113.5", "2001:db8::1", "198.51.100.7"}) {
      if (c.find.find(address) == std::string::npos) {
        EXPECT_EQ(b.find(address), std::string::npos) << c.find;
      }
    }
  }
}

TEST_F(PanelPage, TheSearchFormSectionLinksAndLinksThatKeepTheSearch) {
  loop().set_view(many_view());
  const std::string link = "/moderationpanel";
  // %3Cal decodes to "<al", which must come back escaped in the search box and summary, and
  // re-encoded in links.
  const std::string b = get_page(session_, "?find=%3Cal").body;
  // Section ids give the nav its anchors, and the summary counts against the whole view (0 of 4
  // players, 0 of 2 bans).
  for (const std::string& text : std::vector<std::string>{
           "<nav class=\"meta\"><a href=\"#players\">Players</a> &middot; <a href=\"#bans\">Bans</a> &middot; "
           "<a href=\"#chat\">Recent chat</a></nav>\n",
           "<section id=\"players\">",
           "<section id=\"bans\">",
           "<section id=\"chat\">",
           "<form method=\"get\" action=\"/moderationpanel\" class=\"find\" role=\"search\"><input type=\"search\" "
           "name=\"find\" value=\"&lt;al\"",
           "<button type=\"submit\">Find</button><a href=\"" + link + "\">Show all</a></form>\n",
           "<p class=\"meta\">Found for &quot;&lt;al&quot;: 0 of 4 players, 0 of 2 bans.</p>\n",
           // Refresh reloads the search; the self-refresh keeps it too.
           "<a href=\"" + link + "?find=%3Cal\">Refresh</a>",
           "<a href=\"" + link + "?find=%3Cal&amp;refresh=1\">Refresh every 10 s</a>",
           // The action forms carry it to the page their answer leads to.
           "<input type=\"hidden\" name=\"csrf\" value=\"" + session_.csrf +
               "\">\n<input type=\"hidden\" name=\"find\" value=\"&lt;al\">\n",
       }) {
    EXPECT_NE(b.find(text), std::string::npos) << text;
  }
  // The session's cookie goes with the search: the page names no key.
  EXPECT_EQ(b.find("name=\"key\""), std::string::npos);
  EXPECT_EQ(b.find(std::string(key_text)), std::string::npos);
  // With refresh on, the search form carries refresh as a hidden field, and "Show all" keeps
  // refresh=1.
  const std::string refreshing = get_page(session_, "?refresh=1&find=al").body;
  EXPECT_NE(refreshing.find("<input type=\"hidden\" name=\"refresh\" value=\"1\">"), std::string::npos);
  EXPECT_NE(refreshing.find("<a href=\"" + link + "?refresh=1\">Show all</a>"), std::string::npos);
  // A refreshing page does not move focus into the search box.
  EXPECT_EQ(refreshing.find(" autofocus"), std::string::npos);
  // Without a search the action forms carry none.
  EXPECT_EQ(page().body.find("type=\"hidden\" name=\"find\""), std::string::npos);
  // A script's keyed request is searched alike, and its page names no key
  // either.
  const std::string scripted = host::panel::paneltest::Client(port()).send(get(panel_link() + "&find=%3Cal")).body;
  // A keyed request with no browser headers gets the page itself rather than a redirect, searched
  // the same way.
  EXPECT_NE(scripted.find("Found for &quot;&lt;al&quot;: 0 of 4 players"), std::string::npos);
  EXPECT_EQ(scripted.find(std::string(key_text)), std::string::npos);
}

TEST_F(PanelPage, AnActionAndAKeyLinkLeadBackToTheSearch) {
  loop().set_view(many_view());
  ASSERT_EQ(get_page(session_, "?find=ali").status, 200);
  // The player value is encoded so that its '|' survives as part of one field. The search a form
  // carries is cleaned and re-encoded into the redirect: below, " <al\tx " loses its outer spaces
  // and tab to become %3Calx, and an empty or missing find leaves no query.
  auto r = form("find=ali&action=chat-shadowban&player=" + encode(ref(ana_ip) + "|Alice"));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/moderationpanel?find=ali");
  EXPECT_EQ(next_notice(), "Done.");
  // The search is cleaned and carried encoded; an empty one leaves none.
  EXPECT_EQ(form("find=+%3Cal%09x+&action=lift").header("Location"), "/moderationpanel?find=%3Calx");
  EXPECT_EQ(form("find=&action=lift").header("Location"), "/moderationpanel");
  EXPECT_EQ(form("action=lift").header("Location"), "/moderationpanel");
  // A key link opens a session and leads to the page it asked for, without
  // the key.
  auto link = host::panel::paneltest::Client(port()).send(
      with_body("GET", panel_link() + "&refresh=1&find=al+x", own_page(false)));
  // A browser's key link gets a redirect and a new session cookie. The key is dropped, and the
  // space from "al+x" is re-encoded as %20.
  EXPECT_EQ(link.status, 303);
  EXPECT_EQ(link.header("Location"), "/moderationpanel?refresh=1&find=al%20x");
  EXPECT_FALSE(link.header("Set-Cookie").empty());
}

TEST_F(PanelPage, NamesThatReadAlikeShowTheirTags) {
  loop().set_view(many_view());
  // The tag follows the name in its own span inside the label, while the checkbox value keeps the
  // bare name.
  const std::string b = page().body;
  // The tag is shown beside the name; the form still carries the bare name.
  EXPECT_NE(b.find("value=\"" + ref(ana_ip) +
                   "|Alice\"></td><td><label for=\"p0\">Alice <span class=\"who\">#1234</span>"
                   "</label></td>"),
            std::string::npos);
  EXPECT_NE(b.find("value=\"" + ref(cy_ip) +
                   "|alice\"></td><td><label for=\"p1\">alice <span class=\"who\">#5678</span>"
                   "</label></td>"),
            std::string::npos);
  EXPECT_NE(b.find("<label for=\"p2\">Bob</label>"), std::string::npos);
  // The covered-players cell shows the text the view gives, tag included.
  EXPECT_NE(b.find("Chat shadowban</label></td><td>alice</td><td>alice #5678</td></tr>"), std::string::npos);
}

TEST_F(PanelPage, TickedPlayersBecomeAnActionWithCleanedNames) {
  loop().set_view(sample_view());
  ASSERT_EQ(page().status, 200);
  loop().set_answer("Ana is IP-banned. 1 connection closed.");
  // Traces name cleaning: the tab is dropped and the name is cut to 16 characters ("Ana" plus 13
  // letters). bob's value splits only at its first '|' and loses its DEL, giving "b|ob". Cy's
  // value has no "|name" and the made-up reference matches nothing, so both are left out while the
  // rest still form one IpBan.
  auto r = form("player=" + encode(ref(ana_ip) + "|Ana\tABCDEFGHIJKLMNOPQRST") + "&action=ip-ban&player=" +
                encode(ref(bob_ip) + "|b|o\x7f"
                                     "b") +
                "&player=" + encode(ref(cy_ip)) + "&player=" + encode("000000000000000000000000|x"));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/moderationpanel");
  // A handled form answers 303 with an empty plain-text body.
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "");

  ASSERT_EQ(loop().actions().size(), 1u);
  // Targets keep the order in which they were ticked.
  EXPECT_EQ(loop().actions()[0],
            (core::panel::Action{core::panel::Action::IpBan{{{ana_ip, "AnaABCDEFGHIJKLM"}, {bob_ip, "b|ob"}}}}));
  // The loop's answer becomes the next notice, shown once.
  EXPECT_EQ(next_notice(), "Ana is IP-banned. 1 connection closed.");
  EXPECT_EQ(next_notice(), "");

  form("action=chat-shadowban&player=" + encode(ref(cy_ip) + "|Cy"));
  // back() is the newest action; a chat shadowban is built the same way as an IP ban.
  EXPECT_EQ(loop().actions().back(), (core::panel::Action{core::panel::Action::ChatShadowban{{{cy_ip, "Cy"}}}}));
}

TEST_F(PanelPage, TickedBansBecomeALift) {
  loop().set_view(sample_view());
  ASSERT_EQ(page().status, 200);
  // Only lowercase "chat|" and "ip|" followed by a listed reference count; "IP|", a bare reference
  // and the made-up reference are dropped.
  form("action=lift&ban=" + encode("ip|" + ref(dee_ip)) + "&ban=" + encode("chat|" + ref(ana_ip)) +
       "&ban=" + encode("ip|" + ref(ana_ip)) + "&ban=" + encode("IP|" + ref(ana_ip)) + "&ban=" + encode(ref(ana_ip)) +
       "&ban=" + encode("ip|000000000000000000000000"));
  ASSERT_EQ(loop().actions().size(), 1u);
  // The Lift holds the chat shadowbans first and the IP bans second, each list in tick order.
  EXPECT_EQ(loop().actions()[0], (core::panel::Action{core::panel::Action::Lift{{ana_ip}, {dee_ip, ana_ip}}}));
}

TEST_F(PanelPage, FormsWithoutAUsableTickGetANotice) {
  loop().set_view(sample_view());
  ASSERT_EQ(page().status, 200);
  const std::string stale = "000000000000000000000000";
  struct Case {
    std::string body;
    std::string notice;
  };
  const std::string out_of_date = "The page was out of date: refresh it and tick again.";
  // A missing or unknown action gives "Nothing was ticked." even when a player is ticked. A tick
  // that is present but unusable gives the out-of-date notice instead: a made-up reference, a
  // reference without "|name", a ban field in a player form, or an unknown ban kind.
  for (const auto& c : std::vector<Case>{
           {"action=ip-ban", "Nothing was ticked."},
           {"", "Nothing was ticked."},
           {"player=" + encode(ref(ana_ip) + "|A"), "Nothing was ticked."},
           {"action=explode&player=" + encode(ref(ana_ip) + "|A"), "Nothing was ticked."},
           {"action=ip-ban&player=" + stale + "%7CA", out_of_date},
           {"action=ip-ban&player=" + ref(ana_ip), out_of_date},
           // A ban field in a player form counts as a tick, but names no player.
           {"action=chat-shadowban&ban=" + encode("ip|" + ref(ana_ip)), out_of_date},
           {"action=lift&ban=" + encode("ip|" + stale), out_of_date},
           {"action=lift&ban=" + encode("nope|" + ref(ana_ip)), out_of_date},
           {"action=lift", "Nothing was ticked."},
       }) {
    // Every such form still redirects; only the notice differs.
    EXPECT_EQ(form(c.body).status, 303) << c.body;
    EXPECT_EQ(next_notice(), c.notice) << c.body;
  }
  // None of these forms reaches the loop.
  EXPECT_TRUE(loop().actions().empty());
}

TEST_F(PanelPage, OnlyTheFirst512TicksAreRead) {
  loop().set_view(sample_view());
  ASSERT_EQ(page().status, 200);
  std::string players, bans;
  // Each "player=x&" is 9 characters and an unusable tick. 512 of them fill the limit, so the real
  // tick placed after them is never read and only unusable ticks remain.
  for (int i = 0; i < 512; ++i) players += "player=x&", bans += "ban=x&";
  form(players + "action=ip-ban&player=" + encode(ref(ana_ip) + "|Ana"));
  EXPECT_EQ(next_notice(), "The page was out of date: refresh it and tick again.");
  form(bans + "action=lift&ban=" + encode("ip|" + ref(ana_ip)));
  EXPECT_EQ(next_notice(), "The page was out of date: refresh it and tick again.");
  EXPECT_TRUE(loop().actions().empty());

  // One fewer, and the real tick is read.
  form(players.substr(9) + "action=ip-ban&player=" + encode(ref(ana_ip) + "|Ana"));
  // Dropping the first 9 characters removes one filler, so the real tick is the 512th read and the
  // unusable ones beside it are skipped.
  EXPECT_EQ(loop().actions().size(), 1u);
}

TEST_F(PanelPage, NoticesAreShownOnceAndOnlyWhileFresh) {
  form("action=ip-ban");
  // This notice replaces the previous one. "ip%7C1" decodes to "ip|1", whose reference matches
  // nothing.
  form("action=lift&ban=ip%7C1");
  EXPECT_EQ(next_notice(), "The page was out of date: refresh it and tick again.");
  EXPECT_EQ(next_notice(), "");

  form("action=ip-ban");
  // The fixture clock moves forward only by hand. A notice read 59 s after its form is still
  // shown.
  advance(59s);
  EXPECT_EQ(next_notice(), "Nothing was ticked.");
  form("action=ip-ban");
  // At 60 s the notice has lapsed and the page shows none.
  advance(60s);
  EXPECT_EQ(next_notice(), "");

  // Notices are escaped.
  loop().set_view(sample_view());
  page();
  // The loop's answer is escaped like any other page text.
  loop().set_answer("<i>done</i>");
  form("action=ip-ban&player=" + encode(ref(cy_ip) + "|Cy"));
  EXPECT_EQ(next_notice(), "&lt;i&gt;done&lt;/i&gt;");
}

TEST_F(PanelPage, ReferencesAreForgottenAnHourAfterTheLastPageListedThem) {
  // Sessions last two hours here, so the hour of advancing below tests how long references last,
  // not how long sessions last.
  panel().access.session_idle = std::chrono::hours(2);
  loop().set_view(sample_view());
  ASSERT_EQ(page().status, 200);
  core::panel::View later;
  later.players = {{"Cy", "1.0", 1s, std::nullopt, cy_ip, false}};
  loop().set_view(later);

  // 3599 s after the page that last listed Ana, her reference still resolves even though the
  // newest page does not list her.
  advance(3599s);
  page();  // does not list Ana
  form("action=chat-shadowban&player=" + encode(ref(ana_ip) + "|Ana"));
  EXPECT_EQ(loop().actions().size(), 1u);

  // One more second makes a full hour, and Ana's reference is forgotten.
  advance(1s);
  page();  // an hour after Ana was last listed: forgotten
  form("action=chat-shadowban&player=" + encode(ref(ana_ip) + "|Ana"));
  EXPECT_EQ(next_notice(), "The page was out of date: refresh it and tick again.");
  EXPECT_EQ(loop().actions().size(), 1u);
  // Cy was listed by every page and still works.
  form("action=chat-shadowban&player=" + encode(ref(cy_ip) + "|Cy"));
  // Cy is listed by every page, so each page renews that reference.
  EXPECT_EQ(loop().actions().size(), 2u);
}

TEST_F(PanelPage, LateOrMissingLoop) {
  loop().set_view(sample_view());
  ASSERT_EQ(page().status, 200);
  // While silent, the loop holds the request unanswered, so the panel gives up after loop_wait (1
  // s in quick_timing) and still redirects.
  loop().set_silent(true);
  EXPECT_EQ(form("action=ip-ban&player=" + encode(ref(cy_ip) + "|Cy")).status, 303);
  loop().set_silent(false);
  EXPECT_EQ(next_notice(), "The server did not answer in time: refresh to see what it did.");
  // The action reached the loop all the same.
  EXPECT_EQ(loop().actions().size(), 1u);

  form("action=ip-ban");  // leaves a notice behind
  // Stopping drops the receiving end. A form then gets 503 with no redirect, and a page load gets
  // 503 as well.
  stop_loop();
  auto r = form("action=ip-ban&player=" + encode(ref(cy_ip) + "|Cy"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Location"), "");
  EXPECT_EQ(page().status, 503);
}

}  // namespace
}  // namespace tarvo2::host::panel
