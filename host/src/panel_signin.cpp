// Signing in to the moderation panel and telling the panel's own pages from
// everything else: the sign-in form, the `?key=` link, sessions and their
// form tokens, and signing out.
//
// A key is looked at only in a request that a script or the panel's own page
// sent (panel_sessions.hpp); only those earn strikes. A live session is
// honoured before any lock-out, so a page that makes the moderator's browser
// send wrong keys can at worst cost its own requests, never the session.
#include <sodium.h>

#include <string>

#include "panel.hpp"
#include "panel_find.hpp"

namespace tarvo2::host::panel {

namespace {

constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view not_accepted = "That key was not accepted.";
constexpr std::string_view busy = "The panel is busy signing others in: try again in a moment.";
constexpr std::string_view check_link = "Check the key from your link and sign in.";

constexpr std::string_view sign_in_style =
    ":root{color-scheme:light dark}\n"
    "body{margin:0;font:14px/1.45 system-ui,-apple-system,\"Segoe UI\",Roboto,Arial,sans-serif}\n"
    "main{max-width:420px;margin:64px auto;padding:0 16px}\n"
    "h1{font-size:22px}\n"
    "input,button{font:inherit;padding:8px 12px;border-radius:8px;border:1px solid #888}\n"
    "input{width:100%;box-sizing:border-box;margin:0 0 12px}\n"
    ".notice{border-left:4px solid #2d6cdf;padding:8px 12px}\n";

bool is_loopback(const protocol::IpAddress& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return ip.bytes == one;
}

std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& form, std::string_view name) {
  for (const auto& [n, v] : form) {
    if (n == name) return v;
  }
  return std::nullopt;
}

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Response html(std::string body) {
  Response r;
  r.status = 200;
  r.content_type = std::string(html_type);
  r.body = std::move(body);
  r.referrer_policy = "same-origin";
  return r;
}

Response see_other(std::string location, std::optional<std::string> cookie = std::nullopt) {
  Response r;
  r.status = 303;
  r.content_type = std::string(text_plain);
  r.location = std::move(location);
  r.set_cookie = std::move(cookie);
  return r;
}

// Where a key link leads once it has opened a session: the page with the
// link's self-refresh and search, and no key.
std::string page_target(std::string_view query) {
  std::string to(panel_path);
  if (wants_refresh(query)) to += "?refresh=1";
  if (const std::string find = find_text(query); !find.empty()) {
    to += to.find('?') == std::string::npos ? "?find=" : "&find=";
    to += encode(find);
  }
  return to;
}

}  // namespace

// The sign-in form; `key` prefills it (a link's key that must be confirmed).
Response sign_in_page(std::string_view message, std::string_view key) {
  std::string out =
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"same-origin\">\n"
      "<title>Moderation Panel: sign in</title>\n"
      "<style>\n";
  out += sign_in_style;
  out +=
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<main>\n"
      "<h1>Moderation Panel</h1>\n";
  if (!message.empty()) out += "<p class=\"notice\">" + escape(message) + "</p>\n";
  out += "<form method=\"post\" action=\"" + std::string(panel_path) +
         "\">\n"
         "<input type=\"hidden\" name=\"action\" value=\"sign-in\">\n"
         "<label for=\"key\">Moderator key</label>\n"
         "<input type=\"password\" id=\"key\" name=\"key\" autocomplete=\"current-password\" required";
  if (!key.empty()) out += " value=\"" + escape(key) + "\"";
  out +=
      ">\n"
      "<button type=\"submit\">Sign in</button>\n"
      "</form>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n";
  return html(std::move(out));
}

// One request at /moderationpanel as sign-in sees it: who sent it, over
// what, and the key and session it brings.
struct Panel::Visit {
  const HttpRequest& request;
  const protocol::IpAddress& client;
  Instant now;
  Sender from;
  // Over TLS, as only a proxy on this machine is believed about.
  bool secure = false;
  // The query's `key`, when not empty.
  std::optional<std::string> key;
  // The live session of its cookie, of a moderator still listed.
  std::optional<SignedIn> session;
};

Response Panel::moderation(const HttpRequest& request, const protocol::IpAddress& client, Instant now) {
  if (!access.moderators->any()) return error(404);
  const bool secure = request.marks.forwarded_https && is_loopback(client);
  const Sender from = request.cross_site ? Sender::other_page : sender(request.marks, secure);
  // Another origin's requests are refused before any key or session is
  // looked at: they cost no strike and act for no one.
  if (from == Sender::other_page) return error(404);

  std::optional<std::string> key = first(fields(request.query), "key");
  if (key && key->empty()) key.reset();
  // A live session first: no lock-out of the address refuses it.
  const Visit visit{
      request, client, now, from, secure, std::move(key), access.live_session(cookie_value(request.marks.cookie), now)};
  if (request.method == "GET") return answer_get(visit);
  if (request.method == "POST") return answer_form(visit);
  return wrong_method(visit);
}

// Only a moderator learns that the method is wrong.
Response Panel::wrong_method(const Visit& visit) {
  if (visit.session) return error(405);
  if (!visit.key || visit.from == Sender::unknown_page) return error(404);
  return error(check_key(visit.client, *visit.key, visit.now) ? 405 : 404);
}

Response Panel::answer_get(const Visit& visit) {
  const std::string& query = visit.request.query;
  if (visit.key) return open_by_link(visit);
  if (visit.session) return page(*visit.session, visit.now, wants_refresh(query), find_text(query));
  return sign_in_page({}, {});
}

Response Panel::open_by_link(const Visit& visit) {
  const std::string& query = visit.request.query;
  // A page of another origin can make a browser send such a link on plain
  // HTTP without saying so: the key is then only offered for the moderator
  // to confirm, never checked.
  if (visit.from == Sender::unknown_page) return sign_in_page(check_link, *visit.key);
  auto name = check_key(visit.client, *visit.key, visit.now);
  if (!name) return error(name.error() == Refusal::busy ? 503 : 404);
  if (visit.from == Sender::script) {
    // A script gets the page itself, as it always did, and no session.
    return page(SignedIn{{}, std::move(*name), {}}, visit.now, wants_refresh(query), find_text(query));
  }
  auto opened = access.sessions.open(std::move(*name), visit.now);
  if (!opened) return error(503);
  return see_other(page_target(query), session_cookie_header(opened->token, visit.secure));
}

// A form. A browser's form always says where it came from.
Response Panel::answer_form(const Visit& visit) {
  if (visit.from == Sender::unknown_page) return error(404);
  const auto form = fields(lossy_utf8(visit.request.body));
  const std::optional<std::string> action = first(form, "action");
  if (action && *action == "sign-in") return sign_in(visit, form);
  if (visit.key) return act_by_key(visit, form);

  if (!visit.session) return error(404);
  std::optional<std::string> token = first(form, "csrf");
  if (!token || !same_token(*token, visit.session->csrf)) return error(404);
  if (action && *action == "sign-out") {
    access.sessions.close(visit.session->token);
    return see_other(std::string(panel_path), session_cookie_header({}, visit.secure));
  }
  return act(*visit.session, form, visit.now);
}

Response Panel::sign_in(const Visit& visit, const Form& form) {
  std::optional<std::string> presented = first(form, "key");
  if (!presented || presented->empty()) return sign_in_page(not_accepted, {});
  auto name = check_key(visit.client, *presented, visit.now);
  if (!name) return sign_in_page(name.error() == Refusal::busy ? busy : not_accepted, {});
  auto opened = access.sessions.open(std::move(*name), visit.now);
  if (!opened) return error(503);
  return see_other(std::string(panel_path), session_cookie_header(opened->token, visit.secure));
}

// A keyed form (a script): the answer waits in a new session.
Response Panel::act_by_key(const Visit& visit, const Form& form) {
  auto name = check_key(visit.client, *visit.key, visit.now);
  if (!name) return error(name.error() == Refusal::busy ? 503 : 404);
  auto opened = access.sessions.open(std::move(*name), visit.now);
  if (!opened) return error(503);
  Response r = act(*opened, form, visit.now);
  if (r.status == 303) r.set_cookie = session_cookie_header(opened->token, visit.secure);
  return r;
}

}  // namespace tarvo2::host::panel
