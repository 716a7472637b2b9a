// Signing in to the panel, driven through real TCP connections: the session
// cookie, form tokens and origins, strikes beside live sessions, idle expiry,
// signing out, notices per session, named moderators and the trail.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit_log.hpp"
#include "moderators.hpp"
#include "panel.hpp"
#include "panel_fixture.hpp"
#include "temp_folder.hpp"

namespace tarvo2::host::panel {
namespace {

using namespace std::chrono_literals;
using namespace paneltest;

// A fixed address for Ana. The one-player view, the form built by `ticked()` and the expected
// trail entry all share it, so a form naming it finds a player to act on.
const protocol::IpAddress ana_ip = *protocol::IpAddress::parse("192.0.2.1");

// A view holding Ana alone at `ana_ip`. The ip-ban forms below then have a player to act on;
// without it they would act on nothing and never reach the loop.
core::panel::View one_player() {
  core::panel::View v;
  v.players = {{"Ana", "1.0", 5s, std::nullopt, ana_ip, false}};
  return v;
}

// Reads the file in binary mode, so the non-ASCII bytes of a stored reason compare byte for byte
// with the expected text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Signs in over real connections through the fixture's helpers and checks pages by markers in
// their bodies.
class PanelSignIn : public PanelFixture {
 protected:
  // An ip-ban form body naming Ana by the panel's own reference for her address, then an encoded
  // '|' and her name. A test appends `&csrf=` itself where a token is wanted.
  std::string ticked() { return "action=ip-ban&player=" + panel().reference(ana_ip) + "%7CAna"; }
  // Holds only for a page rendered for a live session: status 200 with the "Signed in as " line.
  static bool signed_in(const Reply& r) { return r.status == 200 && r.body.find("Signed in as ") != std::string::npos; }
  // Holds for the 200 page offering the sign-in form, which is what a request without a live
  // session gets.
  static bool sign_in_form(const Reply& r) {
    return r.status == 200 && r.body.find("name=\"action\" value=\"sign-in\"") != std::string::npos;
  }
};

TEST_F(PanelSignIn, TheCookieIsHttpOnlyStrictAndSecureOnlyBehindALoopbackTlsProxy) {
  auto r =
      Client(port()).send(with_body("POST", panel_path, own_page(true), "action=sign-in&key=" + std::string(key_text)));
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/moderationpanel");
  const std::string cookie = r.header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("tarvo2_panel=")) << cookie;
  // Everything from the first ';' on is the fixed attribute list. On plain loopback HTTP there is
  // no `Secure`.
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; HttpOnly; SameSite=Strict");
  // The session value between `tarvo2_panel=` and the first ';' must be exactly 64 characters.
  EXPECT_EQ(cookie.find(';') - std::string("tarvo2_panel=").size(), 64u);

  // Behind a TLS proxy on this machine the page's origin is https://.
  const std::string tls =
      "Host: panel.example.org\r\nX-Forwarded-Proto: https\r\nOrigin: https://panel.example.org\r\n";
  // The proxy headers are believed here because the client connects from loopback, so the cookie
  // gains `Secure`.
  r = Client(port()).send(with_body("POST", panel_path, tls, "action=sign-in&key=" + std::string(key_text)));
  ASSERT_EQ(r.status, 303);
  EXPECT_TRUE(r.header("Set-Cookie").ends_with("; HttpOnly; SameSite=Strict; Secure")) << r.header("Set-Cookie");
  // From anywhere else the header is not believed: the https origin is then
  // another origin, refused without a look at the key.
  Parsed parsed = parse(with_body("POST", panel_path, tls, "action=sign-in&key=" + std::string(key_text)));
  // Routes the same parsed request directly with a non-loopback peer. The forwarded protocol is
  // then ignored, the https Origin no longer matches, and the answer is the generic 404 with no
  // cookie set.
  auto far = panel().route(std::get<HttpRequest>(parsed), *protocol::IpAddress::parse("192.0.2.50"), panel().clock());
  EXPECT_EQ(far.status, 404);
  EXPECT_FALSE(far.set_cookie);
}

TEST_F(PanelSignIn, TheKeyLinkSignsInAndRedirectsToAKeyFreeAddress) {
  // These headers mimic a URL typed into the address bar, which gets a session and a redirect
  // rather than the page itself.
  const std::string typed = "Host: " + host() +
                            "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
                            "Sec-Fetch-Dest: document\r\nAccept-Language: en\r\n";
  auto r = Client(port()).send(with_body("GET", panel_link(), typed));
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/moderationpanel");
  // Only the name=value part of `Set-Cookie`, up to the first ';', is sent back. The token is left
  // empty because only pages are fetched.
  Signed s{r.header("Set-Cookie").substr(0, r.header("Set-Cookie").find(';')), {}};
  auto page = get_page(s);
  EXPECT_TRUE(signed_in(page));
  EXPECT_EQ(page.body.find(std::string(key_text)), std::string::npos);
  // Other query fields survive in the redirect target while the key is dropped.
  r = Client(port()).send(with_body("GET", panel_link() + "&refresh=1", typed));
  EXPECT_EQ(r.header("Location"), "/moderationpanel?refresh=1");
  // A script keeps getting the page itself, with no session.
  r = Client(port()).send(with_body("GET", panel_link(), "Host: t\r\n"));
  EXPECT_TRUE(signed_in(r));
  EXPECT_EQ(r.header("Set-Cookie"), "");
  EXPECT_EQ(r.body.find(std::string(key_text)), std::string::npos);
}

TEST_F(PanelSignIn, FormsNeedTheSessionItsTokenAndThePanelsOwnOrigin) {
  loop().set_view(one_player());
  Signed s = sign_in();
  const std::string cookie = "Cookie: " + s.cookie + "\r\n";
  const std::string token = "&csrf=" + s.csrf;
  struct Case {
    const char* what;
    std::string headers;
    std::string body;
    int status;
  };
  // Every case but the last three is refused with the same 404 and must not reach the loop.
  // Missing, empty or foreign tokens, a missing cookie, other origins, `Origin: null` and a
  // browser naming no origin are all turned away alike.
  const std::vector<Case> cases = {
      {"no token", own_page(true) + cookie, ticked(), 404},
      {"another token", own_page(true) + cookie, ticked() + "&csrf=" + std::string(64, 'a'), 404},
      {"empty token", own_page(true) + cookie, ticked() + "&csrf=", 404},
      {"no cookie", own_page(true), ticked() + token, 404},
      {"another port's page", "Host: " + host() + "\r\nOrigin: http://127.0.0.1:1\r\n" + cookie, ticked() + token, 404},
      {"same-site page", "Host: " + host() + "\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n" + cookie,
       ticked() + token, 404},
      {"own origin's fetch", "Host: " + host() + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n" + cookie,
       ticked() + token, 404},
      {"opaque origin", "Host: " + host() + "\r\nOrigin: null\r\n" + cookie, ticked() + token, 404},
      {"browser naming no origin", "Host: " + host() + "\r\nAccept-Language: en\r\n" + cookie, ticked() + token, 404},
      {"own page", own_page(true) + cookie, ticked() + token, 303},
      {"own page on plain HTTP", "Host: " + host() + "\r\nOrigin: http://" + host() + "\r\n" + cookie, ticked() + token,
       303},
      {"script with the session", "Host: t\r\n" + cookie, ticked() + token, 303},
  };
  // A running count of expected actions. After each case the loop must hold exactly that many, so
  // a refused form that still acted would show up at once.
  std::size_t acted = 0;
  for (const Case& c : cases) {
    auto r = Client(port()).send(with_body("POST", panel_path, c.headers, c.body));
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 303) ++acted;
    EXPECT_EQ(loop().actions().size(), acted) << c.what;
  }
  // Refused forms never signed the session out either.
  EXPECT_TRUE(signed_in(get_page(s)));
}

// Only callers holding the right key or a session cookie see 405. Everyone else, including a wrong
// key, gets the 404 of an unknown path.
TEST_F(PanelSignIn, OnlyAModeratorLearnsThatAMethodIsNotAllowed) {
  Signed s = sign_in();
  EXPECT_EQ(Client(port()).send(with_body("PUT", panel_path, "Host: t\r\n")).status, 404);
  EXPECT_EQ(Client(port()).send(with_body("PUT", "/moderationpanel?key=not-the-key", "Host: t\r\n")).status, 404);
  EXPECT_EQ(Client(port()).send(with_body("PUT", panel_link(), "Host: t\r\n")).status, 405);
  EXPECT_EQ(Client(port()).send(with_body("HEAD", panel_path, own_page(false) + "Cookie: " + s.cookie + "\r\n")).status,
            405);
}

TEST_F(PanelSignIn, ALockedOutAddressKeepsItsSessionButSignsInNoMore) {
  loop().set_view(one_player());
  Signed s = sign_in("127.0.0.9");
  const std::string wrong = with_body("GET", "/moderationpanel?key=not-the-key", "Host: t\r\n");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Client(port(), "127.0.0.9").send(wrong).status, 404);
  ASSERT_EQ(log_lines().size(), 1u);
  // The lockout blocks new sign-ins only: the session opened before it still reads pages and acts.
  EXPECT_TRUE(signed_in(get_page(s, "", "127.0.0.9")));
  EXPECT_EQ(post_form(s, ticked(), "127.0.0.9").status, 303);
  EXPECT_EQ(loop().actions().size(), 1u);
  // New sign-ins from there are refused, the right key included, alike.
  auto refused =
      Client(port(), "127.0.0.9")
          .send(with_body("POST", panel_path, own_page(true), "action=sign-in&key=" + std::string(key_text)));
  // A wrong key sent from the same locked address. Its answer must equal the refused right key's
  // body, so the reply reveals nothing about which key was sent.
  auto wrong_form =
      Client(port(), "127.0.0.9").send(with_body("POST", panel_path, own_page(true), "action=sign-in&key=not-the-key"));
  EXPECT_TRUE(sign_in_form(refused));
  EXPECT_EQ(refused.body, wrong_form.body);
  EXPECT_EQ(refused.header("Set-Cookie"), "");
}

TEST_F(PanelSignIn, SessionsEndWhenIdleAndWhenSignedOut) {
  // Ten minutes idle. Trace: a request at 9 and at 18 minutes each refresh the session, then 10
  // quiet minutes reach the limit and drop it from `sessions`.
  panel().access.session_idle = 10min;
  Signed s = sign_in();
  advance(9min);
  EXPECT_TRUE(signed_in(get_page(s)));
  advance(9min);  // every request keeps it alive
  EXPECT_TRUE(signed_in(get_page(s)));
  advance(10min);
  EXPECT_TRUE(sign_in_form(get_page(s)));
  EXPECT_EQ(panel().access.sessions.size(), 0u);

  // Two sessions side by side. Signing out `t` clears its cookie with `Max-Age=0` and leaves
  // `other` signed in.
  Signed t = sign_in();
  Signed other = sign_in();
  auto out = post_form(t, "action=sign-out");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/moderationpanel");
  EXPECT_EQ(out.header("Set-Cookie"), "tarvo2_panel=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_TRUE(sign_in_form(get_page(t)));
  EXPECT_EQ(post_form(t, ticked()).status, 404);
  EXPECT_TRUE(signed_in(get_page(other)));
}

TEST_F(PanelSignIn, ANoticeGoesToTheSessionThatPostedTheForm) {
  loop().set_view(one_player());
  Signed a = sign_in();
  Signed b = sign_in();
  get_page(a);
  loop().set_answer("Ana is IP-banned.");
  EXPECT_EQ(post_form(a, ticked()).status, 303);
  EXPECT_EQ(get_page(b).body.find("class=\"notice\""), std::string::npos);
  // The loop's answer becomes a notice on the page of the session that posted, and only that
  // session.
  EXPECT_NE(get_page(a).body.find("<p class=\"notice\">Ana is IP-banned.</p>"), std::string::npos);
  // The notice is shown once; the next page of the same session no longer carries it.
  EXPECT_EQ(get_page(a).body.find("class=\"notice\""), std::string::npos);
}

TEST_F(PanelSignIn, EveryActionIsInTheTrailWithItsModeratorReasonAndHits) {
  harness::TempFolder folder;
  const auto trail = folder.file("moderation-log.jsonl");
  panel().audit = std::make_shared<host::moderation::AuditLog>(trail);
  // The wall clock is pinned so the time field of the trail entry and of the page row is known in
  // advance.
  panel().wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
  loop().set_view(one_player());
  loop().set_answer("Ana is IP-banned, and so is Bo (same address).");
  // One hit: Ana's address matched both Ana and Bo. It is written into the entry's `hits` array.
  loop().set_hits({core::panel::Hit{ana_ip, "Ana", {"Ana", "Bo"}}});
  Signed s = sign_in();
  // The reason carries an encoded tab and line feed and three high bytes. In the stored entry the
  // tab and line feed are gone while the high bytes pass through unchanged.
  EXPECT_EQ(post_form(s, ticked() + "&reason=" + "spam%09in chat%0A%E2%80%AE").status, 303);
  EXPECT_EQ(read_all(trail),
            "{\"time\": \"2026-01-01T00:00:00Z\", \"moderator\": \"admin\", \"action\": \"ip-ban\", "
            "\"reason\": \"spamin chat\xE2\x80\xAE\", \"hits\": [{\"address\": \"192.0.2.1\", \"name\": \"Ana\", "
            "\"players\": [\"Ana\", \"Bo\"]}], \"result\": \"Ana is IP-banned, and so is Bo (same address).\"}\n");
  const std::string page = get_page(s).body;
  EXPECT_NE(page.find("<tr><td>2026-01-01T00:00:00Z</td><td>admin</td><td>ip-ban</td><td>spamin chat\xE2\x80\xAE</td>"
                      "<td>Ana is IP-banned, and so is Bo (same address).</td></tr>"),
            std::string::npos);
  // A form that acts on nothing is not an action.
  post_form(s, "action=ip-ban");
  // The form naming no player added no line, so the trail still ends with exactly one newline.
  const std::string lines = read_all(trail);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);

  // A trail that cannot be written is told, never silently lost.
  panel().audit = std::make_shared<host::moderation::AuditLog>(folder.file("missing") / "moderation-log.jsonl");
  get_page(s);
  post_form(s, ticked());
  const std::string told = get_page(s).body;
  // The failure, with the system's error text, is appended to the action's notice and also logged
  // with the panel prefix.
  EXPECT_NE(told.find("(same address). The moderation log could not be written (No such file or directory).</p>"),
            std::string::npos);
  ASSERT_FALSE(log_lines().empty());
  EXPECT_TRUE(log_lines().back().starts_with("moderation panel: ")) << log_lines().back();
}

TEST_F(PanelSignIn, ThePageShowsTheLast50ActionsOfTheTrailNewestFirst) {
  harness::TempFolder folder;
  const auto trail = folder.file("moderation-log.jsonl");
  {
    // Sixty entries from an earlier log. It is destroyed at the block's end, so the panel's log
    // reads a finished file at start.
    host::moderation::AuditLog earlier(trail);
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(earlier.append({"t", "mod" + std::to_string(i), "lift", "", {}, "r"}));
    }
  }
  // Read back at start, as after a restart.
  panel().audit = std::make_shared<host::moderation::AuditLog>(trail);
  const std::string page = get_page(sign_in()).body;
  // Entries mod10 through mod59 are the last 50; mod9 and older are left off the page.
  EXPECT_NE(page.find("<td>mod59</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>mod10</td>"), std::string::npos);
  EXPECT_EQ(page.find("<td>mod9</td>"), std::string::npos);
  EXPECT_LT(page.find("<td>mod59</td>"), page.find("<td>mod58</td>"));
}

TEST_F(PanelSignIn, NamedModeratorsSignInWithTheirOwnKeysUntilRemoved) {
  harness::TempFolder folder;
  const auto file = folder.file("moderators.json");
  // Returns the new moderator's key, or an error text for the assertion.
  auto key = host::moderation::add_moderator(file, "ana");
  ASSERT_TRUE(key) << key.error();
  auto admin = host::moderation::PanelKey::from_text(key_text);
  // Sign-in then accepts the admin key or a key listed in the file.
  panel().access.moderators = std::make_shared<host::moderation::Moderators>(*admin, file);

  Signed ana = sign_in("127.0.0.1", *key);
  EXPECT_NE(get_page(ana).body.find("Signed in as ana "), std::string::npos);
  Signed root = sign_in();
  EXPECT_NE(get_page(root).body.find("Signed in as admin "), std::string::npos);
  // The admin key is not a hash in the file, and ana's key is no admin key.
  EXPECT_EQ(read_all(file).find(std::string(key_text)), std::string::npos);
  EXPECT_EQ(read_all(file).find(*key), std::string::npos);

  // Removing ana ends her live session at its next request and refuses her key afterwards, while
  // the admin's session stays signed in.
  ASSERT_TRUE(host::moderation::remove_moderator(file, "ana"));
  EXPECT_TRUE(sign_in_form(get_page(ana)));
  auto again = Client(port()).send(with_body("POST", panel_path, own_page(true), "action=sign-in&key=" + *key));
  EXPECT_NE(again.body.find("That key was not accepted."), std::string::npos);
  EXPECT_TRUE(signed_in(get_page(root)));
  // No key ever reaches the log.
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find(*key), std::string::npos) << line;
}

}  // namespace
}  // namespace tarvo2::host::panel
