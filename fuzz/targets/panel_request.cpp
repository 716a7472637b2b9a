// The panel's request reader and forms: host::panel::parse on the bytes a client
// sends, then, for a request that reads, the panel's routing with a fake
// server loop (admission, the page, the forms, the stats document). Also the
// form helpers on the raw bytes. Checks: a request that reads keeps the
// limits, every response is well formed, decoded form text is valid UTF-8,
// escaped text holds no markup, and a form only ever acts on the addresses
// the page listed, with clean names.
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec.hpp"
#include "fuzz_support.hpp"
#include "panel.hpp"
#include "panel_find.hpp"
#include "panel_key.hpp"
#include "panel_privilege.hpp"
#include "utf8.hpp"

using namespace tarvo2;

namespace {

constexpr std::string_view panel_key = "fuzz-panel-key-0123456789";

core::panel::View fake_view() {
  core::panel::View v;
  v.players.push_back({"skater<b>", "0.3.3", std::chrono::seconds(75), core::panel::PlayerGame{7, true},
                       protocol::IpAddress::v4(10, 0, 0, 1), false});
  v.players.push_back({"o'neil&\"", "0.3.3\xE2\x80\xAE", std::chrono::hours(2), std::nullopt,
                       *protocol::IpAddress::parse("2001:db8::1"), true});
  v.shadowbans.push_back({*protocol::IpAddress::parse("2001:db8::1"), "o'neil&\""});
  v.ip_bans.push_back({protocol::IpAddress::v4(192, 168, 1, 9), "<script>alert(1)</script>"});
  v.games = 1;
  return v;
}

bool listed(const protocol::IpAddress& ip) {
  const auto v = fake_view();
  for (const auto& p : v.players)
    if (p.address == ip) return true;
  for (const auto& e : v.shadowbans)
    if (e.first == ip) return true;
  for (const auto& e : v.ip_bans)
    if (e.first == ip) return true;
  return false;
}

// The server loop's stand-in: answers every request at once and keeps the
// actions it was asked to carry out.
struct FakeLoop {
  host::channel::Sender<host::panel::Request> sender;
  std::mutex mutex;
  std::vector<core::panel::Action> actions;

  FakeLoop() {
    auto [tx, rx] = host::channel::make<host::panel::Request>();
    sender = std::move(tx);
    std::thread([this, rx = std::move(rx)]() mutable {
      while (auto request = rx.receive()) {
        if (auto* view = std::get_if<host::panel::Request::View>(&request->kind)) {
          view->reply.try_send(fake_view());
        } else if (auto* act = std::get_if<host::panel::Request::Act>(&request->kind)) {
          {
            std::lock_guard lock(mutex);
            actions.push_back(act->action);
          }
          act->reply.try_send(core::panel::Outcome{"done", {}});
        } else if (auto* stats = std::get_if<host::panel::Request::Stats>(&request->kind)) {
          core::stats::Stats s;
          s.players_online = 2;
          s.games.push_back({2, 12345, std::nullopt, true, {"a\"b", "<c>"}});
          stats->reply.try_send(std::move(s));
        }
      }
    }).detach();
  }

  std::vector<core::panel::Action> take() {
    std::lock_guard lock(mutex);
    return std::exchange(actions, {});
  }
};

FakeLoop& loop() {
  static FakeLoop* l = new FakeLoop();
  return *l;
}

void check_response(const host::panel::Response& r) {
  FUZZ_CHECK(host::panel::reason(r.status) != "Error");
  const std::string written = host::panel::write(r);
  FUZZ_CHECK(written.starts_with("HTTP/1.1 "));
  const auto head_end = written.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  FUZZ_CHECK(written.substr(head_end + 4) == r.body);
  FUZZ_CHECK(written.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n") < head_end);
  if (r.location) {
    FUZZ_CHECK(r.location->find_first_of("\r\n") == std::string::npos);
  }
}

void check_name(const std::string& name) {
  FUZZ_CHECK(text::valid_utf8(name));
  std::size_t characters = 0;
  for (unsigned char c : name) {
    if ((c & 0xC0) != 0x80) ++characters;
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  }
  FUZZ_CHECK(characters <= host::panel::max_form_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::text(data, size);

  // The form helpers on the raw bytes.
  for (const auto& [name, value] : host::panel::fields(bytes)) {
    FUZZ_CHECK(text::valid_utf8(name) && text::valid_utf8(value));
  }
  FUZZ_CHECK(text::valid_utf8(host::panel::lossy_utf8(bytes)));
  const std::string escaped = host::panel::escape(bytes);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);

  // The request reader.
  host::panel::Parsed parsed = host::panel::parse(bytes);
  if (std::holds_alternative<host::panel::NeedMore>(parsed)) {
    FUZZ_CHECK(bytes.size() <= host::panel::max_header_block + 4 + host::panel::max_body);
    return 0;
  }
  if (auto* early = std::get_if<host::panel::Response>(&parsed)) {
    FUZZ_CHECK(early->status == 400 || early->status == 413 || early->status == 431);
    check_response(*early);
    return 0;
  }
  const auto& request = std::get<host::panel::HttpRequest>(parsed);
  FUZZ_CHECK(request.body.size() <= host::panel::max_body);
  FUZZ_CHECK(request.path.find('?') == std::string::npos);
  FUZZ_CHECK(bytes.find("\r\n\r\n") <= host::panel::max_header_block);

  // Routing, with the page listed first so that forms can name its rows.
  auto key = host::moderation::PanelKey::from_text(panel_key);
  FUZZ_CHECK(key.has_value());
  std::array<std::uint8_t, 32> secret{};
  host::panel::Panel panel(loop().sender, nullptr, *key, secret);
  const auto now = host::Instant(std::chrono::hours(100));
  panel.clock = [now] { return now; };
  loop().take();
  check_response(panel.page(host::panel::SignedIn{{}, "admin", {}}, now));
  const auto client = protocol::IpAddress::v4(127, 0, 0, 1);
  // The accept loop's test for the kept place, and the page's search.
  FUZZ_CHECK(!host::panel::privileged(panel, request) || request.path == host::panel::panel_path);
  const std::string find = host::panel::find_text(request.query);
  FUZZ_CHECK(text::valid_utf8(find) && find.size() <= 4 * host::panel::max_find);
  const auto response = panel.route(request, client, now);
  check_response(response);
  if (response.status == 200 && response.content_type.starts_with("text/html")) {
    FUZZ_CHECK(response.body.find("<script") == std::string::npos);
    FUZZ_CHECK(response.body.find("<b>") == std::string::npos);
  }
  for (const auto& action : loop().take()) {
    if (auto* ban = std::get_if<core::panel::Action::IpBan>(&action.kind)) {
      FUZZ_CHECK(!ban->entries.empty() && ban->entries.size() <= host::panel::max_form_entries);
      for (const auto& [ip, name] : ban->entries) {
        FUZZ_CHECK(listed(ip));
        check_name(name);
      }
    } else if (auto* mute = std::get_if<core::panel::Action::ChatShadowban>(&action.kind)) {
      FUZZ_CHECK(!mute->entries.empty() && mute->entries.size() <= host::panel::max_form_entries);
      for (const auto& [ip, name] : mute->entries) {
        FUZZ_CHECK(listed(ip));
        check_name(name);
      }
    } else {
      const auto& lift = std::get<core::panel::Action::Lift>(action.kind);
      FUZZ_CHECK(lift.chat.size() + lift.ip.size() <= host::panel::max_form_entries);
      for (const auto& ip : lift.chat) FUZZ_CHECK(listed(ip));
      for (const auto& ip : lift.ip) FUZZ_CHECK(listed(ip));
    }
  }
  return 0;
}
