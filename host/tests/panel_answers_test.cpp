// The answers to the moderation panel: views, actions and stats, driven
// in-process through the server folder on a core with hand-made connections
// and games; actions write the ban files of a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core.hpp"
#include "core_access.hpp"
#include "literal_address.hpp"
#include "panel_answers.hpp"

namespace tarvo2::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using harness::CoreAccess;

using harness::ip;

// A random name under the temp directory for each fixture keeps parallel runs from sharing ban
// files; the destructor removes the folder.
fs::path fresh_folder() {
  std::random_device rd;
  fs::path folder = fs::temp_directory_path() / ("tarvo2-moderate-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(folder);
  return folder;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Moderate : public testing::Test {
 protected:
  // Members initialise in declaration order: t0 and lines exist before core and files receive
  // sink, and folder is set before both BanFile paths are built from it.
  Moderate()
      : folder(fresh_folder()),
        core(protocol::crypto::Build(), sink(), 1),
        files(host::words::WordFile(), host::moderation::BanFile(folder / "chat-shadowbans.json"),
              host::moderation::BanFile(folder / "ip-bans.json"), sink()) {}
  ~Moderate() override {
    std::error_code ec;
    // The error_code overload keeps a failed deletion from throwing out of a destructor.
    fs::remove_all(folder, ec);
  }

  // A connection that has signed in as `name` (or not, with an empty name).
  void connect(std::uint32_t id, std::string_view name, protocol::SocketAddress peer, core::Instant at,
               std::optional<std::uint32_t> game = std::nullopt) {
    // Session keys differ only in their first byte, which is set to the connection id.
    protocol::crypto::Key k{};
    k[0] = static_cast<std::uint8_t>(id);
    core::Connection c(id, protocol::crypto::Session::from_keys(protocol::crypto::Role::server, k, k), at, peer, id,
                       {});
    // An empty name leaves user unset, which is how the views and counts below see a connection
    // that has not signed in. A signed-in user gets user id 1000 + id and version 0.3.<id>.
    if (!name.empty())
      c.user = core::User{1000 + id, std::string(name), "0.3." + std::to_string(id), game, std::nullopt};
    CoreAccess::insert_connection(core, id, std::move(c));
  }
  void connect(std::uint32_t id, std::string_view name, std::string_view address, std::uint16_t port,
               std::optional<std::uint32_t> game = std::nullopt) {
    // Shorthand for a literal address and port, connected at t0.
    connect(id, name, protocol::SocketAddress{ip(address), port}, t0, game);
  }
  // A game whose members are the given signed-in connections, first the host.
  core::Game& game(std::uint32_t id, std::vector<std::uint32_t> members, bool is_private = false) {
    core::Game g;
    g.id = id;
    g.attributes.is_private = is_private;
    // Fixed challenge values that come back in the stats test's expected PublicGame as 3 and 77.
    g.attributes.challenge_type = 3;
    g.attributes.challenge_id = 77;
    std::uint8_t slot = 0;
    for (std::uint32_t c : members) {
      core::Member m;
      // Names and user ids come from the connections' users, so every member id must name a
      // connection that has already signed in.
      m.name = CoreAccess::connections(core).all().at(c).user->name;
      m.user = CoreAccess::connections(core).all().at(c).user->id;
      m.connection = c;
      m.slot = slot++;
      m.last_alive = t0;
      g.members.push_back(std::move(m));
    }
    return CoreAccess::insert_game(core, std::move(g));
  }

  core::LogSink sink() {
    // Every log line from the core and the server folder lands in lines, for exact matching with
    // has_line.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  // Bans an address in a list as a hand edit of the file would, the core
  // seeing the list at once; the result of the file's insert.
  std::optional<std::expected<void, std::string>> insert(core::moderation::BanKind kind,
                                                         const protocol::IpAddress& address, std::string name) {
    // Writes the ban through the chosen file, then hands that file's whole list to the core with
    // set_bans.
    host::moderation::BanFile& file = kind == core::moderation::BanKind::ip_bans ? files.ip_bans() : files.shadowbans();
    auto inserted = file.insert(address, std::move(name));
    core.set_bans(kind, file.list());
    return inserted;
  }

  core::panel::View view(core::Instant now) {
    // The answer comes back through a channel and must be waiting as soon as answer_panel_request
    // returns. A missing answer fails the test and yields an empty View.
    auto [tx, rx] = host::channel::make<core::panel::View>();
    answer_panel_request(files, core, host::panel::Request{host::panel::Request::View{std::move(tx)}}, now);
    auto v = rx.try_receive();
    EXPECT_TRUE(v);
    return v ? *v : core::panel::View{};
  }
  core::stats::Stats stats() {
    auto [tx, rx] = host::channel::make<core::stats::Stats>();
    answer_panel_request(files, core, host::panel::Request{host::panel::Request::Stats{std::move(tx)}}, t0);
    auto s = rx.try_receive();
    EXPECT_TRUE(s);
    return s ? *s : core::stats::Stats{};
  }
  core::panel::Outcome outcome(core::panel::Action action, core::Instant now) {
    auto [tx, rx] = host::channel::make<core::panel::Outcome>();
    answer_panel_request(files, core, host::panel::Request{host::panel::Request::Act{std::move(action), std::move(tx)}},
                         now);
    auto answer = rx.try_receive();
    EXPECT_TRUE(answer);
    // A placeholder answer, so a missing reply shows up in the failing comparison.
    return answer ? *answer : core::panel::Outcome{"<no answer>", {}};
  }
  std::string act(core::panel::Action action, core::Instant now) { return outcome(std::move(action), now).answer; }
  // Actions without a time run at t0.
  std::string act(core::panel::Action action) { return act(std::move(action), t0); }

  static core::panel::Action ip_ban(std::vector<core::panel::Entry> e) {
    return {core::panel::Action::IpBan{std::move(e)}};
  }
  static core::panel::Action shadowban(std::vector<core::panel::Entry> e) {
    return {core::panel::Action::ChatShadowban{std::move(e)}};
  }
  static core::panel::Action lift(std::vector<protocol::IpAddress> chat, std::vector<protocol::IpAddress> ips) {
    return {core::panel::Action::Lift{std::move(chat), std::move(ips)}};
  }

  bool has_line(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  // t0 sits 1000 h after the start of core::Instant, so times like t0 - 3600s stay valid.
  core::Instant t0 = core::Instant{} + 1000h;
  std::vector<std::string> lines;
  fs::path folder;
  core::ServerCore core;
  ServerFolder files;
};

TEST_F(Moderate, IpBanOfTwoPlayersOnOneAddressClosesEveryConnectionFromIt) {
  connect(1, "Ana", "192.0.2.5", 4000, 9);
  connect(2, "Host", "198.51.100.1", 4000, 9);
  connect(3, "Other", "198.51.100.2", 4000);
  game(9, {2, 1});

  // Both entries name 192.0.2.5. The first bans it under Ana, the second finds it banned already,
  // and only one connection came from that address.
  EXPECT_EQ(act(ip_ban({{ip("192.0.2.5"), "Ana"}, {ip("192.0.2.5"), "Bo"}})),
            "Ana is IP-banned. Bo was IP-banned already. 1 connection closed.");
  // The file keeps the name from the first entry for the address.
  EXPECT_EQ(read_file(folder / "ip-bans.json"), "{\n  \"192.0.2.5\": \"Ana\"\n}\n");
  EXPECT_TRUE(has_line("moderation panel: Ana is IP-banned (192.0.2.5)"));
  EXPECT_TRUE(has_line("connection 1 from 192.0.2.5:4000 closed: its address is banned"));
  EXPECT_TRUE(has_line("Ana left game 9 (reason 1)"));
  EXPECT_FALSE(CoreAccess::connections(core).contains(1));
  // by_address also loses the closed connection's peer.
  EXPECT_FALSE(CoreAccess::connections(core).by_address().contains(protocol::SocketAddress{ip("192.0.2.5"), 4000}));
  // Ana leaves game 9, so only Host remains in it.
  EXPECT_EQ(CoreAccess::games(core).find(9)->members.size(), 1u);
  EXPECT_TRUE(CoreAccess::connections(core).contains(2));
  EXPECT_TRUE(CoreAccess::connections(core).contains(3));

  // Two connections from one address (one of them over a mapped IPv6 form,
  // one not signed in) are both closed, whoever is named.
  connect(4, "Cy", "203.0.113.7", 5000);
  connect(5, "", "::ffff:203.0.113.7", 5001);
  // The IPv4 ban also reaches the mapped IPv6 peer. Cy is named in the addition, while connection
  // 5, which never signed in, is closed but not named.
  EXPECT_EQ(act(ip_ban({{ip("203.0.113.7"), "Somebody"}})),
            "Somebody is IP-banned, and so is Cy (same address). 2 connections closed.");
  EXPECT_FALSE(CoreAccess::connections(core).contains(4));
  EXPECT_FALSE(CoreAccess::connections(core).contains(5));
  // Only connections 2 and 3 are left.
  EXPECT_EQ(CoreAccess::connections(core).size(), 2u);
}

TEST_F(Moderate, AnOutcomeNamesEveryAddressAndEveryPlayerItHit) {
  connect(1, "Cy", "203.0.113.7", 5000);
  connect(2, "ana", "::ffff:203.0.113.7", 5001);
  connect(3, "Bo", "198.51.100.2", 4000);
  auto banned =
      outcome(ip_ban({{ip("203.0.113.7"), "Somebody"}, {ip("192.0.2.9"), "Gone"}, {ip("203.0.113.7"), "Cy"}}), t0);
  EXPECT_EQ(banned.answer,
            "Somebody is IP-banned, and so are ana, Cy (same address). Gone is IP-banned. Cy was IP-banned already. "
            "2 connections closed.");
  // There is one hit per entry, in order, duplicate included. Each hit lists the signed-in players
  // at its address with case ignored, so ana comes before Cy.
  EXPECT_EQ(banned.hits, (std::vector<core::panel::Hit>{{ip("203.0.113.7"), "Somebody", {"ana", "Cy"}},
                                                        {ip("192.0.2.9"), "Gone", {}},
                                                        {ip("203.0.113.7"), "Cy", {"ana", "Cy"}}}));
  // A lift names the ban's own name; one not in force names none.
  auto lifted = outcome(lift({}, {ip("203.0.113.7"), ip("198.51.100.2")}), t0);
  EXPECT_EQ(lifted.hits,
            (std::vector<core::panel::Hit>{{ip("203.0.113.7"), "Somebody", {}}, {ip("198.51.100.2"), "", {"Bo"}}}));
}

TEST_F(Moderate, PlayersSharingAnAddressAreCountedAndNamedInEveryAnswer) {
  connect(1, "bot-5", "192.0.2.5", 4001);
  connect(2, "bot-1", "192.0.2.5", 4002);
  connect(3, "bot-0", "::ffff:192.0.2.5", 4003);  // the same address in its mapped form
  connect(4, "bot-2", "192.0.2.6", 4004);
  connect(5, "", "192.0.2.5", 4005);  // not signed in: neither counted nor named

  core::panel::View v = view(t0);
  std::vector<std::pair<std::string, std::uint32_t>> shared;
  for (const auto& p : v.players) shared.emplace_back(p.name, p.same_address);
  EXPECT_EQ(shared, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"bot-0", 2}, {"bot-1", 2}, {"bot-2", 0}, {"bot-5", 2}}));

  // The second entry is for the same address, so bot-0 is reported as already banned. The addition
  // names the signed-in players there other than the one named.
  EXPECT_EQ(act(shadowban({{ip("192.0.2.5"), "bot-5"}, {ip("192.0.2.5"), "bot-0"}})),
            "bot-5 is chat-shadowbanned, and so are bot-0, bot-1 (same address). bot-0 was chat-shadowbanned already.");
  // The log keeps its one fixed line per change.
  EXPECT_TRUE(has_line("moderation panel: bot-5 is chat-shadowbanned (192.0.2.5)"));
  v = view(t0);
  // shadowban_players has one row per ban, listing the players at its address in name order.
  EXPECT_EQ(v.shadowban_players, (std::vector<std::vector<std::string>>{{"bot-0", "bot-1", "bot-5"}}));
  EXPECT_TRUE(v.ip_ban_players.empty());
  EXPECT_EQ(act(lift({ip("192.0.2.5")}, {})),
            "The chat shadowban on bot-5 is lifted, also for bot-0, bot-1 (same address).");

  // A named player who is not among them leaves all of them in the addition.
  EXPECT_EQ(act(ip_ban({{ip("192.0.2.6"), "bot-2"}, {ip("192.0.2.5"), "someone"}})),
            "bot-2 is IP-banned. someone is IP-banned, and so are bot-0, bot-1, bot-5 (same address). "
            "5 connections closed.");
  EXPECT_TRUE(view(t0).players.empty());
}

TEST_F(Moderate, NamesThatReadAlikeCarryTagsInTheViewAndTheAnswers) {
  // Users 90001234 and 70001234 share their last four digits (and seven),
  // so their group needs eight; Bob's name is his alone.
  auto signed_in = [&](std::uint32_t id, std::string_view name, std::string_view address, std::uint64_t user) {
    protocol::crypto::Key k{};
    k[0] = static_cast<std::uint8_t>(id);
    const protocol::SocketAddress peer{ip(address), static_cast<std::uint16_t>(4000 + id)};
    core::Connection c(id, protocol::crypto::Session::from_keys(protocol::crypto::Role::server, k, k), t0, peer, id,
                       {});
    c.user = core::User{user, std::string(name), "0.3.3", std::nullopt, std::nullopt};
    CoreAccess::insert_connection(core, id, std::move(c));
  };
  signed_in(1, "Alice", "192.0.2.1", 90001234);
  signed_in(2, "alice", "192.0.2.2", 70001234);
  signed_in(3, "ALICE", "192.0.2.3", 5555);
  signed_in(4, "Bob", "192.0.2.3", 42);

  auto tags = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : view(t0).players) out.emplace_back(p.name, p.tag);
    return out;
  };
  // Alice, alice and ALICE read alike, so each carries # and trailing digits of its user id; four
  // digits are enough for user 5555. Bob's name matches no other, so his tag is empty.
  EXPECT_EQ(tags(), (std::vector<std::pair<std::string, std::string>>{
                        {"Alice", "#90001234"}, {"alice", "#70001234"}, {"ALICE", "#5555"}, {"Bob", ""}}));

  // The answer and its log line name the player with the tag; the ban file
  // keeps the bare name.
  EXPECT_EQ(act(ip_ban({{ip("192.0.2.1"), "Alice"}})), "Alice #90001234 is IP-banned. 1 connection closed.");
  EXPECT_TRUE(has_line("moderation panel: Alice #90001234 is IP-banned (192.0.2.1)"));
  EXPECT_EQ(read_file(folder / "ip-bans.json"), "{\n  \"192.0.2.1\": \"Alice\"\n}\n");
  // Two left: four digits tell them apart again.
  EXPECT_EQ(tags(),
            (std::vector<std::pair<std::string, std::string>>{{"alice", "#1234"}, {"ALICE", "#5555"}, {"Bob", ""}}));

  // Naming the same address twice reports the second entry as already banned, both with the tag.
  EXPECT_EQ(act(shadowban({{ip("192.0.2.2"), "alice"}, {ip("192.0.2.2"), "alice"}})),
            "alice #1234 is chat-shadowbanned. alice #1234 was chat-shadowbanned already.");
  EXPECT_EQ(act(lift({ip("192.0.2.2")}, {})), "The chat shadowban on alice #1234 is lifted.");
  // A name of its own gets no tag; the others on its address are named with
  // theirs, in the answer and in the ban's row.
  EXPECT_EQ(act(shadowban({{ip("192.0.2.3"), "Bob"}})),
            "Bob is chat-shadowbanned, and so is ALICE #5555 (same address).");
  // The row lists the tagged name with the untagged Bob.
  EXPECT_EQ(view(t0).shadowban_players, (std::vector<std::vector<std::string>>{{"ALICE #5555", "Bob"}}));
  // What the moderation log keeps of an action names them the same way.
  const core::panel::Outcome banned = outcome(ip_ban({{ip("192.0.2.3"), "ALICE"}}), t0);
  // The hit uses the tagged name both as the banned name and in the list of players at the
  // address.
  EXPECT_EQ(banned.hits, (std::vector<core::panel::Hit>{{ip("192.0.2.3"), "ALICE #5555", {"ALICE #5555", "Bob"}}}));
  // A name no signed-in player of the address has stays as it is.
  EXPECT_EQ(act(ip_ban({{ip("192.0.2.9"), "alice"}})), "alice is IP-banned.");
}

TEST_F(Moderate, IpBanOfADepartedPlayerStillBansTheAddress) {
  connect(1, "Stays", "192.0.2.1", 4000);
  // An address with no connection is still banned, and the connection from another address stays
  // open.
  EXPECT_EQ(act(ip_ban({{ip("2001:db8::9"), "Gone"}})), "Gone is IP-banned.");
  EXPECT_TRUE(CoreAccess::moderation(core).ip_bans().contains(ip("2001:db8::9")));
  EXPECT_EQ(CoreAccess::connections(core).size(), 1u);
  // Banning it again changes, writes and logs nothing.
  const auto logged = lines.size();
  EXPECT_EQ(act(ip_ban({{ip("2001:db8::9"), "Gone again"}})), "Gone again was IP-banned already.");
  // The log gains no line for a ban already in force.
  EXPECT_EQ(lines.size(), logged);
  // The stored name stays "Gone"; the second name is dropped.
  EXPECT_EQ(CoreAccess::moderation(core).ip_bans().iter().at(ip("2001:db8::9")), "Gone");
}

TEST_F(Moderate, ActionsSeeBansAddedToTheFilesByHand) {
  connect(1, "Ana", "192.0.2.5", 4000);
  connect(2, "Bo", "192.0.2.6", 4000);
  {
    // The inner block closes both streams before the action reads the files. The bans are written
    // with plain streams, not through insert, so the core has not seen them yet.
    std::ofstream(folder / "chat-shadowbans.json") << "{\"192.0.2.6\": \"Bo by hand\"}";
    std::ofstream(folder / "ip-bans.json") << "{\"192.0.2.5\": \"Ana by hand\"}";
  }
  EXPECT_EQ(act(shadowban({{ip("192.0.2.6"), "Bo"}, {ip("192.0.2.7"), "Di"}})),
            "Bo was chat-shadowbanned already. Di is chat-shadowbanned.");
  // The refresh before the action reported the hand edits and closed Ana's
  // connection; the answer speaks only of what the action did.
  EXPECT_TRUE(has_line((folder / "ip-bans.json").string() + ": 1 bans"));
  EXPECT_TRUE(has_line("connection 1 from 192.0.2.5:4000 closed: its address is banned"));
  EXPECT_FALSE(CoreAccess::connections(core).contains(1));
  // The new entry is added next to the hand-written one, whose name is kept.
  EXPECT_EQ(read_file(folder / "chat-shadowbans.json"),
            "{\n  \"192.0.2.6\": \"Bo by hand\",\n  \"192.0.2.7\": \"Di\"\n}\n");
  EXPECT_TRUE(has_line("moderation panel: Di is chat-shadowbanned (192.0.2.7)"));
}

TEST_F(Moderate, LiftsFromBothListsAndTicksNoLongerInForce) {
  ASSERT_TRUE(insert(core::moderation::BanKind::chat_shadowbans, ip("192.0.2.1"), "Ana"));
  ASSERT_TRUE(insert(core::moderation::BanKind::ip_bans, ip("192.0.2.1"), "Ana"));
  ASSERT_TRUE(insert(core::moderation::BanKind::ip_bans, ip("2001:db8::2"), "Bo"));
  // Clearing the setup lines leaves only what the actions log.
  lines.clear();

  // An address ticked once lifts only the list of its row.
  EXPECT_EQ(act(lift({ip("192.0.2.1")}, {})), "The chat shadowban on Ana is lifted.");
  EXPECT_TRUE(CoreAccess::moderation(core).ip_bans().contains(ip("192.0.2.1")));

  ASSERT_TRUE(insert(core::moderation::BanKind::chat_shadowbans, ip("192.0.2.1"), "Ana"));
  // The sentences follow the ticks in order, chat list before IP list. Each address without a ban
  // in force adds its own sentence.
  EXPECT_EQ(act(lift({ip("192.0.2.1"), ip("192.0.2.99")}, {ip("192.0.2.1"), ip("198.51.100.1"), ip("2001:db8::2")})),
            "The chat shadowban on Ana is lifted. A ticked chat shadowban was not in force. "
            "The IP ban on Ana is lifted. A ticked IP ban was not in force. The IP ban on Bo is lifted.");
  EXPECT_TRUE(CoreAccess::moderation(core).shadowbans().empty());
  EXPECT_TRUE(CoreAccess::moderation(core).ip_bans().empty());
  EXPECT_EQ(read_file(folder / "ip-bans.json"), "{}\n");
  EXPECT_TRUE(has_line("moderation panel: The IP ban on Bo is lifted (2001:db8::2)"));
  // An empty lift gives an empty answer.
  EXPECT_EQ(act(lift({}, {})), "");
}

TEST_F(Moderate, FailedSaveKeepsTheChangeUntilTheServerStops) {
  // Both ban files point into a folder that is never created, so saving fails while the core still
  // applies the ban.
  files = ServerFolder(host::words::WordFile(), host::moderation::BanFile(folder / "missing" / "chat-shadowbans.json"),
                       host::moderation::BanFile(folder / "missing" / "ip-bans.json"), sink());
  connect(1, "Ana", "192.0.2.5", 4000);
  std::string answer = act(shadowban({{ip("192.0.2.5"), "Ana"}}));
  const std::string head =
      "Ana is chat-shadowbanned until the server stops: chat-shadowbans.json could not be written (";
  EXPECT_TRUE(answer.starts_with(head)) << answer;
  EXPECT_TRUE(answer.ends_with(").")) << answer;
  EXPECT_GT(answer.size(), head.size() + 2);
  // Cutting off the head and the closing ")." leaves the error text, which must then appear in the
  // log line as well.
  const std::string error = answer.substr(head.size(), answer.size() - head.size() - 2);
  EXPECT_TRUE(
      has_line("moderation panel: Ana is chat-shadowbanned (192.0.2.5) until the server stops: "
               "chat-shadowbans.json could not be written (" +
               error + ")"));
  // The view shows the ban in force, although it was not saved.
  EXPECT_TRUE(view(t0).players.at(0).shadowbanned);
}

TEST_F(Moderate, ViewListsSignedInPlayersSortedByNameThenAddress) {
  connect(1, "bob", protocol::SocketAddress{ip("192.0.2.1"), 1}, t0 - 59s);
  connect(2, "alice", protocol::SocketAddress{ip("2001:db8::1"), 1}, t0 - 3600s, 5);
  connect(3, "Alice", protocol::SocketAddress{ip("192.0.2.9"), 1}, t0, 5);
  connect(4, "alice", protocol::SocketAddress{ip("::ffff:192.0.2.2"), 1}, t0);
  connect(5, "", protocol::SocketAddress{ip("192.0.2.3"), 1}, t0);             // not signed in
  connect(6, "_under", protocol::SocketAddress{ip("192.0.2.4"), 1}, t0, 404);  // its game is gone
  game(5, {3, 2});
  ASSERT_TRUE(insert(core::moderation::BanKind::chat_shadowbans, ip("2001:db8::1"), "alice"));
  ASSERT_TRUE(insert(core::moderation::BanKind::chat_shadowbans, ip("10.0.0.1"), "x"));
  ASSERT_TRUE(insert(core::moderation::BanKind::ip_bans, ip("192.0.2.200"), "y"));

  // The view is taken 500 ms after t0, so online_for runs from each connection's start: 500 ms for
  // Alice, 3600 s + 500 ms for alice at 2001:db8::1.
  core::panel::View v = view(t0 + 500ms);
  std::vector<std::pair<std::string, protocol::IpAddress>> order;
  for (const auto& p : v.players) order.emplace_back(p.name, p.address);
  // Names compare with ASCII letters lowercased, so "_" (0x5F) sorts before
  // every letter; equal names go by address, IPv4 first.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, protocol::IpAddress>>{{"_under", ip("192.0.2.4")},
                                                                             {"alice", ip("192.0.2.2")},
                                                                             {"Alice", ip("192.0.2.9")},
                                                                             {"alice", ip("2001:db8::1")},
                                                                             {"bob", ip("192.0.2.1")}}));

  // players[2] is Alice, listed first in game 5, and so the one marked true.
  const core::panel::Player& host = v.players[2];
  EXPECT_EQ(host.game, (core::panel::PlayerGame{5, true}));
  EXPECT_EQ(host.version, "0.3.3");
  EXPECT_EQ(host.online_for, 500ms);
  EXPECT_FALSE(host.shadowbanned);
  EXPECT_EQ(v.players[3].game, (core::panel::PlayerGame{5, false}));
  EXPECT_TRUE(v.players[3].shadowbanned);
  EXPECT_EQ(v.players[3].online_for, 3600s + 500ms);
  EXPECT_EQ(v.players[1].game, std::nullopt);
  // Game 404 does not exist, yet the view still reports it for _under, marked false.
  EXPECT_EQ(v.players[0].game, (core::panel::PlayerGame{404, false}));
  EXPECT_EQ(v.shadowbans, (std::vector<core::panel::Entry>{{ip("10.0.0.1"), "x"}, {ip("2001:db8::1"), "alice"}}));
  EXPECT_EQ(v.ip_bans, (std::vector<core::panel::Entry>{{ip("192.0.2.200"), "y"}}));
  // games counts the games held in the core, one here.
  EXPECT_EQ(v.games, 1u);

  // With every connection erased, the player list is empty.
  for (std::uint32_t id = 1; id <= 6; ++id) CoreAccess::erase_connection(core, id);
  EXPECT_TRUE(view(t0).players.empty());
}

TEST_F(Moderate, StatsListPublicGamesWithMembersInIdOrder) {
  connect(1, "Ana", "192.0.2.1", 1, 7);
  connect(2, "Bo", "192.0.2.2", 1, 7);
  connect(3, "Cy", "192.0.2.3", 1, 3);
  connect(4, "Di", "192.0.2.4", 1, 5);
  connect(5, "", "192.0.2.5", 1);
  game(7, {2, 1});
  core::Game& playing = game(3, {3});
  // Game 3 is playing with activity 12, which stats report as its activity and as true.
  playing.phase.state = core::GamePhase::Playing{};
  playing.current_activity = 12;
  // Game 5 is private, so Di's game is left out of the list.
  game(5, {4}, true);

  core::stats::Stats s = stats();
  // Four signed-in players count, Di in the private game included; connection 5 is not signed in.
  EXPECT_EQ(s.players_online, 4u);
  ASSERT_EQ(s.games.size(), 2u);
  // Games come in id order, 3 before 7. Each carries the challenge values set by game(), its
  // activity while playing, and member names in slot order, Bo before Ana.
  EXPECT_EQ(s.games[0], (core::stats::PublicGame{3, 77, 12, true, {"Cy"}}));
  EXPECT_EQ(s.games[1], (core::stats::PublicGame{3, 77, std::nullopt, false, {"Bo", "Ana"}}));

  CoreAccess::games(core).find(7)->attributes.is_private = true;
  CoreAccess::games(core).find(3)->attributes.is_private = true;
  s = stats();
  EXPECT_TRUE(s.games.empty());
  // Making the games private hides them but leaves the player count unchanged.
  EXPECT_EQ(s.players_online, 4u);
}

TEST_F(Moderate, AnActionIsCarriedOutWhenThePanelStoppedWaiting) {
  connect(1, "Ana", "192.0.2.5", 4000);
  auto [tx, rx] = host::channel::make<core::panel::Outcome>();
  // Replacing rx with an empty Receiver drops the original receiving end before the request is
  // answered.
  rx = host::channel::Receiver<core::panel::Outcome>();  // the panel gave up
  answer_panel_request(
      files, core, host::panel::Request{host::panel::Request::Act{ip_ban({{ip("192.0.2.5"), "Ana"}}), std::move(tx)}},
      t0);
  // The ban and the closed connection happen even though nobody receives the outcome.
  EXPECT_TRUE(CoreAccess::moderation(core).ip_bans().contains(ip("192.0.2.5")));
  EXPECT_TRUE(CoreAccess::connections(core).empty());
}

}  // namespace
}  // namespace tarvo2::host
