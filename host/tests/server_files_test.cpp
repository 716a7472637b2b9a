/*
 * Tests the host's file-backed moderation helpers. It covers how a settings file is chosen between
 * the program's folder and the working directory, and how server-config.json yields the panel
 * port, subnet cap, idle minutes and metrics listener, each with its exact error text. It also
 * covers file stamps, the collapsing of IPv4-mapped addresses, ban lists read from and saved to
 * disk, and panel keys. Most tests loop over a table of input texts, write each one into a
 * temporary folder and compare the result or message. The BanFile fixture gives each test a fresh
 * folder and a list bound to ip-bans.json; its edit helper makes rewrites look like outside
 * changes.
 */
#include "server_files.hpp"

#include <gtest/gtest.h>

#include "ban_file.hpp"
#include "ban_list.hpp"
#include "literal_address.hpp"
#include "panel_key.hpp"
#include "temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tarvo2::host::moderation {
namespace {

namespace fs = std::filesystem;

// Passes a fixed name to the harness folder, so the tests here can declare folders without
// arguments.
struct TempFolder : harness::TempFolder {
  TempFolder() : harness::TempFolder("tarvo2-moderation") {}
};

void write(const fs::path& p, const std::string& text) { harness::write_file(p, text); }

// Reads the file in binary mode so line endings arrive unchanged; the ban-list tests compare exact
// byte layouts.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Moves the file's modification time on, so that a rewrite within the file
// system's time resolution is still seen as a change.
void touch_later(const fs::path& p, int seconds = 10) {
  // Reads the current time and adds to it, so repeated calls keep moving it forward; the file must
  // exist, or std::filesystem throws.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
}

// The value insert returns when the change reached the file. A test compares against it, against
// std::nullopt when nothing was written, and checks for an unexpected inside when the save failed.
const std::optional<std::expected<void, std::string>> saved_ok{std::in_place};

using harness::ip;

// ---------------------------------------------------------------------------
// Server folder, settings, stamps, addresses
// ---------------------------------------------------------------------------

TEST(ServerFile, PrefersTheProgramFolderAndFallsBackToTheWorkingDirectory) {
  // program stands for the folder beside the program, work for the working directory.
  TempFolder program, work;
  // A directory named config-dir.json exists beside the program but is not a regular file, so the
  // lookup must pass over it.
  fs::create_directories(program.file("config-dir.json"));
  write(program.file("both.json"), "{}");
  write(work.file("both.json"), "{}");
  write(work.file("work-only.json"), "{}");
  write(work.file("config-dir.json"), "{}");
  write(program.file("target.json"), "{}");
  // linked.json beside the program is only a symbolic link to target.json; it must still win over
  // the regular file in work.
  fs::create_symlink(program.file("target.json"), program.file("linked.json"));
  write(work.file("linked.json"), "{}");

  struct Case {
    std::string name;
    std::optional<fs::path> program_folder, working_directory;
    fs::path expected;
  };
  // The order of preference, traced: both.json exists in both folders and the program folder wins.
  // nowhere.json exists in neither, so the program folder is still chosen when known, else the
  // working directory, else the bare name.
  const std::vector<Case> cases = {
      {"both.json", program.path(), work.path(), program.file("both.json")},
      {"work-only.json", program.path(), work.path(), work.file("work-only.json")},
      {"nowhere.json", program.path(), work.path(), program.file("nowhere.json")},
      // Beside the program but not a regular file, while a regular one is in
      // the working directory.
      {"config-dir.json", program.path(), work.path(), work.file("config-dir.json")},
      // A symbolic link to a regular file counts as a regular file.
      {"linked.json", program.path(), work.path(), program.file("linked.json")},
      {"nowhere.json", std::nullopt, work.path(), work.file("nowhere.json")},
      {"nowhere.json", program.path(), std::nullopt, program.file("nowhere.json")},
      {"nowhere.json", std::nullopt, std::nullopt, fs::path("nowhere.json")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_server_file(c.name, c.program_folder, c.working_directory), c.expected) << c.name;
}

TEST(ServerFile, TheFolderIsThatOfTheChosenSettingsFile) {
  // Uses the real program location, so only the shape of the result is checked: an absolute path
  // ending in the settings file's name, whose parent is folder().
  fs::path settings = server_file("server-config.json");
  EXPECT_EQ(settings.filename(), "server-config.json");
  EXPECT_TRUE(settings.is_absolute());
  EXPECT_EQ(folder(), settings.parent_path());
}

TEST(PanelPort, ReadsThePortOrSaysWhatIsWrong) {
  TempFolder dir;
  const fs::path path = dir.file("server-config.json");
  const std::string p = path.string();
  const std::string not_a_port = p + ": moderation_panel_port is not a port from 1 to 65535";
  const std::string not_an_object = p + " does not read as a JSON object";
  using R = std::expected<std::optional<std::uint16_t>, std::string>;
  const std::optional<std::uint16_t> none;
  struct Case {
    std::string text;
    R expected;
  };
  // Spaces and a plus sign around a quoted number are accepted, and leading zeros read as decimal
  // (00080 gives 80). A number with a fraction or exponent fails even when whole. With duplicate
  // keys the first pair counts, so 1 wins over 0. A trailing comma makes the whole file unreadable
  // rather than just the port.
  const std::vector<Case> cases = {
      {R"({"moderation_panel_port": 8080})", std::optional<std::uint16_t>(8080)},
      {R"({"moderation_panel_port": " 8080 "})", std::optional<std::uint16_t>(8080)},
      {R"({"moderation_panel_port": "+8080"})", std::optional<std::uint16_t>(8080)},
      {R"({"moderation_panel_port": 00080})", std::optional<std::uint16_t>(80)},
      {R"({"moderation_panel_port": 65535})", std::optional<std::uint16_t>(65535)},
      {R"({"other": 1, "moderation_panel_port": 1, "moderation_panel_port": 0})", std::optional<std::uint16_t>(1)},
      {R"({"other": 8080})", none},
      {"{}", none},
      {R"({"moderation_panel_port": 0})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": 65536})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": 99999999999999999999})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": -1})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": 8080.0})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": 8e3})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": true})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": null})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": ""})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": "++80"})", std::unexpected(not_a_port)},
      {R"({"moderation_panel_port": "80 80"})", std::unexpected(not_a_port)},
      // Only the first pair counts.
      {R"({"moderation_panel_port": 0, "moderation_panel_port": 80})", std::unexpected(not_a_port)},
      {"[]", std::unexpected(not_an_object)},
      {"", std::unexpected(not_an_object)},
      {R"({"moderation_panel_port": 80,})", std::unexpected(not_an_object)},
      {"{\"moderation_panel_port\": \"\xFF\"}", std::unexpected(p + " could not be read: it is not valid UTF-8")},
  };
  // Every case overwrites the same file, so no case depends on the one before it.
  for (const auto& c : cases) {
    write(path, c.text);
    EXPECT_EQ(panel_port(path), c.expected) << c.text;
  }

  // A missing file, or a missing folder, means the port is simply not set, not an error.
  fs::remove(path);
  EXPECT_EQ(panel_port(path), R(none));
  EXPECT_EQ(panel_port(dir.file("missing-folder") / "server-config.json"), R(none));

  // A directory where the file should be is an error, and it carries the system's message after
  // "could not be read:".
  fs::create_directory(path);
  EXPECT_EQ(panel_port(path), R(std::unexpected(p + " could not be read: Is a directory")));
}

TEST(ConnectionSettings, ReadsTheSubnetCapKeepingDefaultsForWhatIsMissingOrWrong) {
  TempFolder dir;
  const fs::path path = dir.file("server-config.json");
  const std::string p = path.string();
  // Builds the expected message, for example wrong("connections_per_subnet", "1 to 512", "64")
  // names the key, its allowed range and the default that stays in force.
  const auto wrong = [&](const char* key, const char* range, const char* kept) {
    return p + ": " + key + " is not a whole number from " + range + ": the default " + kept + " holds";
  };
  struct Case {
    std::optional<std::string> text;  // absent: no file
    std::size_t per_subnet, from;
    std::vector<std::string> problems;
  };
  // Defaults are 64 per subnet from 384. Each key is judged on its own, so a bad value keeps only
  // its own default and the other key still applies. Here too the first of duplicate keys counts.
  const std::vector<Case> cases = {
      {std::nullopt, 64, 384, {}},
      {R"({"moderation_panel_port": 8080})", 64, 384, {}},
      {R"({"connections_per_subnet": 32})", 32, 384, {}},
      {R"({"subnet_cap_from": " 0 ", "connections_per_subnet": "512"})", 512, 0, {}},
      {R"({"connections_per_subnet": 16, "subnet_cap_from": 500, "connections_per_subnet": 0})", 16, 500, {}},
      {R"({"connections_per_subnet": 0})", 64, 384, {wrong("connections_per_subnet", "1 to 512", "64")}},
      {R"({"connections_per_subnet": 513, "subnet_cap_from": -1})",
       64,
       384,
       {wrong("connections_per_subnet", "1 to 512", "64"), wrong("subnet_cap_from", "0 to 512", "384")}},
      {R"({"subnet_cap_from": 1.5})", 64, 384, {wrong("subnet_cap_from", "0 to 512", "384")}},
      {R"({"subnet_cap_from": true})", 64, 384, {wrong("subnet_cap_from", "0 to 512", "384")}},
      // The file's own problems are the panel port's to name.
      {"[]", 64, 384, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("no file"));
    // The file is removed before every case so that the nullopt case really runs without a file.
    fs::remove(path);
    if (c.text) write(path, *c.text);
    const ConnectionSettings read = connection_settings(path);
    EXPECT_EQ(read.subnet_cap.per_subnet, c.per_subnet);
    EXPECT_EQ(read.subnet_cap.from, c.from);
    EXPECT_EQ(read.problems, c.problems);
  }
}

TEST(SessionIdle, ReadsMinutesBesideThePortOrSaysWhatIsWrong) {
  TempFolder dir;
  const fs::path path = dir.file("server-config.json");
  const std::string wrong =
      path.string() + ": moderation_session_idle_minutes is not a number of minutes from 1 to 10080";
  using R = std::expected<std::optional<std::uint32_t>, std::string>;
  const std::optional<std::uint32_t> none;
  struct Case {
    std::string text;
    R expected;
  };
  // The range is 1 to 10080 minutes. The file shares its parsing rules with the panel port: padded
  // strings pass, fractions and booleans fail, and the first duplicate counts, so 0 then 5 is an
  // error.
  const std::vector<Case> cases = {
      {R"({"moderation_panel_port": 8080, "moderation_session_idle_minutes": 45})", std::optional<std::uint32_t>(45)},
      {R"({"moderation_session_idle_minutes": " 10080 "})", std::optional<std::uint32_t>(10080)},
      {R"({"moderation_panel_port": 8080})", none},
      {R"({"moderation_session_idle_minutes": 0})", std::unexpected(wrong)},
      {R"({"moderation_session_idle_minutes": 10081})", std::unexpected(wrong)},
      {R"({"moderation_session_idle_minutes": 1.5})", std::unexpected(wrong)},
      {R"({"moderation_session_idle_minutes": false})", std::unexpected(wrong)},
      {R"({"moderation_session_idle_minutes": 0, "moderation_session_idle_minutes": 5})", std::unexpected(wrong)},
      {"[]", std::unexpected(path.string() + " does not read as a JSON object")},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    EXPECT_EQ(session_idle_minutes(path), c.expected) << c.text;
  }
  // A missing file means no idle limit was named.
  fs::remove(path);
  EXPECT_EQ(session_idle_minutes(path), R(none));
}

TEST(MetricsListenerSetting, ReadsThePortAndAddressOrSaysWhatIsWrong) {
  TempFolder dir;
  const fs::path path = dir.file("server-config.json");
  const std::string p = path.string();
  const std::string not_a_port = p + ": metrics_port is not a port from 1 to 65535";
  const std::string not_an_address = p + ": metrics_address is not an IP address";
  using R = std::expected<std::optional<tarvo2::protocol::SocketAddress>, std::string>;
  const R none = std::optional<tarvo2::protocol::SocketAddress>{};
  // Builds the expected listener for an address text and port; the parse is dereferenced because
  // every text passed here is a valid address.
  auto at = [](const char* ip, std::uint16_t port) {
    return R(std::optional<tarvo2::protocol::SocketAddress>(
        tarvo2::protocol::SocketAddress{*tarvo2::protocol::IpAddress::parse(ip), port, 0, 0}));
  };
  struct Case {
    std::string text;
    R expected;
  };
  // metrics_address is read only when metrics_port is present, so an invalid address without a
  // port gives no listener and no error. The address must be a bare IP: host names, brackets, an
  // attached port or a number are rejected. With duplicates the first address counts and "x" is
  // never looked at.
  const std::vector<Case> cases = {
      // Loopback unless an address is named.
      {R"({"metrics_port": 9100})", at("127.0.0.1", 9100)},
      {R"({"metrics_port": " +9100 ", "moderation_panel_port": 8080})", at("127.0.0.1", 9100)},
      {R"({"metrics_port": 9100, "metrics_address": "0.0.0.0"})", at("0.0.0.0", 9100)},
      {R"({"metrics_address": " ::1 ", "metrics_port": "9100"})", at("::1", 9100)},
      {R"({"metrics_port": 9100, "metrics_address": "10.0.0.5", "metrics_address": "x"})", at("10.0.0.5", 9100)},
      // Without a port there is no listener, whatever the address says.
      {R"({"moderation_panel_port": 8080})", none},
      {R"({"metrics_address": "not an address"})", none},
      {"{}", none},
      {R"({"metrics_port": 0})", std::unexpected(not_a_port)},
      {R"({"metrics_port": 65536})", std::unexpected(not_a_port)},
      {R"({"metrics_port": null})", std::unexpected(not_a_port)},
      {R"({"metrics_port": 9100, "metrics_address": "localhost"})", std::unexpected(not_an_address)},
      {R"({"metrics_port": 9100, "metrics_address": "[::1]"})", std::unexpected(not_an_address)},
      {R"({"metrics_port": 9100, "metrics_address": 127})", std::unexpected(not_an_address)},
      {R"({"metrics_port": 9100, "metrics_address": "127.0.0.1:80"})", std::unexpected(not_an_address)},
      {"[]", std::unexpected(p + " does not read as a JSON object")},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    EXPECT_EQ(metrics_listener(path), c.expected) << c.text;
  }
  fs::remove(path);
  EXPECT_EQ(metrics_listener(path), none);
}

TEST(Stamp, ChangesWithSizeAndModificationTimeAndIsAbsentForAMissingFile) {
  TempFolder dir;
  const fs::path path = dir.file("f");
  // A missing file has no stamp at all, rather than a zero one.
  EXPECT_EQ(stamp(path), std::nullopt);
  write(path, "abc");
  auto first = stamp(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 3u);
  EXPECT_NE(first->modified.count(), 0);
  // Stamping an unchanged file twice gives equal values.
  EXPECT_EQ(stamp(path), first);

  // Same size, later time: the stamps must differ, which shows the modification time takes part in
  // the comparison and not only the size.
  touch_later(path);
  auto second = stamp(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 3u);
  EXPECT_NE(second, first);
}

TEST(Address, OnlyTheMappedFormChanges) {
  // Only the ::ffff: prefix collapses to IPv4. The similar ::fffe: prefix stays IPv6 and is
  // printed in hex groups.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"::ffff:192.0.2.7", "192.0.2.7"}, {"::1", "::1"},
      {"192.0.2.7", "192.0.2.7"},        {"::fffe:192.0.2.7", "::fffe:c000:207"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::moderation::address(ip(in)).to_string(), out) << in;

  // The deprecated IPv4-compatible form is an IPv6 address like any other.
  EXPECT_EQ(core::moderation::address(ip("::192.0.2.7")), ip("::192.0.2.7"));
  EXPECT_FALSE(core::moderation::address(ip("::192.0.2.7")).is_v4());

  // The socket-address overload drops the port and collapses the mapped form the same way.
  protocol::SocketAddress peer{ip("::ffff:10.1.2.3"), 4000};
  EXPECT_EQ(core::moderation::address(peer), ip("10.1.2.3"));
}

// ---------------------------------------------------------------------------
// Ban lists
// ---------------------------------------------------------------------------

class BanFile : public testing::Test {
 protected:
  // Members initialise in declaration order: dir must exist before path is taken from it, and path
  // before list is bound to it.
  TempFolder dir;
  fs::path path = dir.file("ip-bans.json");
  std::string p = path.string();
  // Bound to path but not yet read: each test calls refresh or save itself.
  host::moderation::BanFile list{path};

  // Writes the file as an outside edit would.
  void edit(const std::string& text) {
    // Only an existing file needs its time moved on; a new file has no earlier stamp it could be
    // confused with.
    bool existed = fs::exists(path);
    write(path, text);
    if (existed) touch_later(path);
  }
};

TEST_F(BanFile, ReadsAMixedFileSkippingWhatNamesNoAddress) {
  edit(R"({"1.2.3.4": "A", "nonsense": "B", " 5.6.7.8 ": 7})");
  EXPECT_EQ(list.refresh(), p + ": 2 bans (1 of its entries name no IP address and are passed over)");
  core::moderation::BanList::Entries expected = {{ip("1.2.3.4"), "A"}, {ip("5.6.7.8"), ""}};
  EXPECT_EQ(list.iter(), expected);
  // Unchanged file: nothing to say.
  EXPECT_EQ(list.refresh(), std::nullopt);

  edit(R"({"1.2.3.4": "A", "1.2.3.4": "C", "9.9.9.9": null, "10.0.0.1": [1], "2001:db8::1": {"x": 1},)"
       R"( "[::1]": "a", "1.2.3.4:80": "b", "fe80::1%1": "c", "01.2.3.4": "d", "1.2.3.4\u0000x": "e"})");
  EXPECT_EQ(list.refresh(), p + ": 4 bans (5 of its entries name no IP address and are passed over)");
  expected = {{ip("1.2.3.4"), "C"}, {ip("9.9.9.9"), ""}, {ip("10.0.0.1"), ""}, {ip("2001:db8::1"), ""}};
  EXPECT_EQ(list.iter(), expected);
}

TEST_F(BanFile, AMappedAddressBansItsIpv4FormAndIsWrittenAsIpv4) {
  edit(R"({"::ffff:192.0.2.9": "Mapped"})");
  // The mapped key bans its IPv4 form, so both spellings match while a neighbouring address does
  // not.
  EXPECT_EQ(list.refresh(), p + ": 1 bans");
  EXPECT_TRUE(list.contains(ip("192.0.2.9")));
  EXPECT_TRUE(list.contains(ip("::ffff:192.0.2.9")));
  EXPECT_FALSE(list.contains(ip("192.0.2.8")));

  ASSERT_TRUE(list.save());
  // A save writes the collapsed IPv4 form, not the text the file held.
  EXPECT_EQ(read(path), "{\n  \"192.0.2.9\": \"Mapped\"\n}\n");
}

TEST_F(BanFile, ABrokenFileKeepsTheBansInForceAndIsReportedOncePerChange) {
  edit(R"({"1.2.3.4": "A", "5.6.7.8": "B"})");
  ASSERT_TRUE(list.refresh());
  // The message for any unreadable file names the number of bans that stay in force.
  const std::string kept =
      p + " does not read as a JSON object of \"address\": \"name\" pairs: the 2 bans in force stay";

  // Four ways to break the file: an array, a trailing comma, invalid UTF-8 and an empty file. Each
  // is reported once, then refresh is silent until the next change, and the two earlier bans stay.
  for (const std::string broken : {"[]", R"({"1.2.3.4": "A",})", "{\"1.2.3.4\": \"\xFF\"}", ""}) {
    edit(broken);
    EXPECT_EQ(list.refresh(), kept) << broken;
    EXPECT_EQ(list.refresh(), std::nullopt) << broken;
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(list.contains(ip("5.6.7.8")));
  }
}

TEST_F(BanFile, ABrokenFileAtStartReportsNoBansInForce) {
  // With nothing read yet, a broken file at start still reports, with 0 bans in force.
  edit("not json");
  EXPECT_EQ(list.refresh(),
            p + " does not read as a JSON object of \"address\": \"name\" pairs: the 0 bans in force stay");
  EXPECT_TRUE(list.empty());
}

TEST_F(BanFile, DeletingTheFileLiftsItsBansOnce) {
  // No file at start: refresh has nothing to report, and no_bans_line gives the start-up line
  // instead.
  EXPECT_EQ(list.refresh(), std::nullopt);
  EXPECT_EQ(list.no_bans_line(), p + ": no bans");

  edit(R"({"1.1.1.1": "a", "2.2.2.2": "b", "::1": "c"})");
  EXPECT_EQ(list.refresh(), p + ": 3 bans");
  fs::remove(path);
  // Deleting the file lifts its bans and is reported once; the next refresh is silent.
  EXPECT_EQ(list.refresh(), p + " is gone: its bans are lifted");
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.contains(ip("1.1.1.1")));
  EXPECT_EQ(list.refresh(), std::nullopt);

  // An empty list's file going away lifts nothing, so its deletion is not reported.
  edit("{}");
  EXPECT_EQ(list.refresh(), p + ": 0 bans");
  fs::remove(path);
  EXPECT_EQ(list.refresh(), std::nullopt);
}

TEST_F(BanFile, WritesTheExactLayoutInAddressOrder) {
  // An empty list saves as exactly "{}\n", 3 bytes.
  ASSERT_TRUE(list.save());
  EXPECT_EQ(read(path), "{}\n");
  EXPECT_EQ(fs::file_size(path), 3u);

  ASSERT_EQ(list.insert(ip("2001:db8::1"), "Bo"), saved_ok);
  EXPECT_EQ(read(path), "{\n  \"2001:db8::1\": \"Bo\"\n}\n");
  ASSERT_EQ(list.insert(ip("198.51.100.2"), "Ana"), saved_ok);
  EXPECT_EQ(read(path), "{\n  \"198.51.100.2\": \"Ana\",\n  \"2001:db8::1\": \"Bo\"\n}\n");

  ASSERT_TRUE(list.insert(ip("9.0.0.1"), "Q\"uote\\d\x01"));
  ASSERT_TRUE(list.insert(ip("::2"), ""));
  ASSERT_TRUE(list.insert(ip("2001:db8:0:0:1:0:0:1"), "Zero runs"));
  EXPECT_EQ(read(path),
            "{\n"
            "  \"9.0.0.1\": \"Q\\\"uote\\\\d\\u0001\",\n"
            "  \"198.51.100.2\": \"Ana\",\n"
            "  \"::2\": \"\",\n"
            "  \"2001:db8::1\": \"Bo\",\n"
            "  \"2001:db8::1:0:0:1\": \"Zero runs\"\n"
            "}\n");
  EXPECT_EQ(list.text(), read(path));

  // Our own writes are not outside edits; a fresh list reads the same entries.
  EXPECT_EQ(list.refresh(), std::nullopt);
  host::moderation::BanFile again(path);
  EXPECT_EQ(again.refresh(), p + ": 5 bans");
  EXPECT_EQ(again.iter(), list.iter());
}

TEST_F(BanFile, ASaveKeepsTheFilesPermissions) {
  ASSERT_TRUE(list.insert(ip("1.1.1.1"), "a"));
  // Narrows the file to owner read and write, then checks that the next save, which writes a new
  // file, keeps that mode.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(list.insert(ip("2.2.2.2"), "b"));
  // Masking with perms::all drops any bits outside the permission set before comparing.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BanFile, InsertingAListedAddressOrRemovingAnUnlistedOneWritesNothing) {
  // The mapped form is stored as 1.2.3.4. The file is then deleted, so any later write would show
  // up as a new file.
  ASSERT_EQ(list.insert(ip("::ffff:1.2.3.4"), "First"), saved_ok);
  fs::remove(path);

  // Inserting an address already listed returns std::nullopt, writes nothing and keeps the first
  // name.
  EXPECT_EQ(list.insert(ip("1.2.3.4"), "Second"), std::nullopt);
  EXPECT_EQ(list.remove(ip("4.3.2.1")), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(list.iter().at(ip("1.2.3.4")), "First");

  // Removing by the mapped form finds the IPv4 entry, returns its name with a saved flag, and
  // rewrites the file.
  auto removed = list.remove(ip("::ffff:1.2.3.4"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "First");
  EXPECT_TRUE(removed->saved);
  EXPECT_EQ(read(path), "{}\n");
  EXPECT_FALSE(list.contains(ip("1.2.3.4")));
}

TEST_F(BanFile, AFailedSaveKeepsTheChangeInMemoryAndTheOldFileIntact) {
  ASSERT_TRUE(list.insert(ip("1.1.1.1"), "Old"));
  const std::string before = read(path);
  // A folder in the place of the .new file makes the write fail.
  fs::create_directory(dir.file("ip-bans.json.new"));

  // The outer optional is set because something changed; the inner expected holds the system's
  // error, so the change stays in memory while the old file keeps its text.
  auto result = list.insert(ip("2.2.2.2"), "New");
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Is a directory");
  EXPECT_TRUE(list.contains(ip("2.2.2.2")));
  EXPECT_EQ(read(path), before);
  // The file on disk was not touched, so its stamp still matches the one the list holds.
  EXPECT_EQ(list.refresh(), std::nullopt);
}

TEST_F(BanFile, ASaveInterruptedBeforeItsRenameLeavesTheOldFileIntact) {
  ASSERT_TRUE(list.insert(ip("1.1.1.1"), "Old"));
  const std::string before = read(path);

  // The state a crash leaves after the new text reached the .new file but
  // before the rename: the list file is untouched and still reads whole.
  const fs::path fresh = dir.file("ip-bans.json.new");
  // Leaves a complete .new file beside the list, as a crash between writing and renaming would.
  ASSERT_TRUE(write_synced(fresh, "{\n  \"2.2.2.2\": \"New\"\n}\n"));
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(list.refresh(), std::nullopt);
  host::moderation::BanFile restarted(path);
  // A fresh list reads only ip-bans.json and ignores the leftover .new file.
  EXPECT_EQ(restarted.refresh(), p + ": 1 bans");
  EXPECT_TRUE(restarted.contains(ip("1.1.1.1")));

  // The next save overwrites the leftover and takes its place.
  ASSERT_TRUE(restarted.insert(ip("3.3.3.3"), "Next"));
  EXPECT_EQ(read(path), "{\n  \"1.1.1.1\": \"Old\",\n  \"3.3.3.3\": \"Next\"\n}\n");
  EXPECT_FALSE(fs::exists(fresh));
}

TEST(BanList, InMemoryListSavesWithoutWriting) {
  // A list with no path keeps its bans in memory only: insert reports success, refresh never has
  // news, and path() is empty.
  host::moderation::BanFile list;
  EXPECT_FALSE(list.contains(ip("1.2.3.4")));
  EXPECT_EQ(list.insert(ip("1.2.3.4"), "x"), saved_ok);
  EXPECT_TRUE(list.contains(ip("1.2.3.4")));
  EXPECT_EQ(list.refresh(), std::nullopt);
  EXPECT_TRUE(list.save());
  EXPECT_FALSE(list.path());
}

// ---------------------------------------------------------------------------
// Panel key
// ---------------------------------------------------------------------------

TEST(PanelKey, AcceptsOnlyKeysOfTheRightLengthAndCharacters) {
  const std::string length = "a key holds 16 to 256 characters";
  const std::string characters = "a key holds only letters, digits, -, _, . and ~";
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // The length is counted after trimming, so a trailing newline, or leading bytes and spaces
  // before the key, do not count. Inside the key, a space, a plus sign, a percent escape or bytes
  // outside ASCII are rejected with the character message.
  const std::vector<Case> cases = {
      {std::string(15, 'k'), length},
      {std::string(16, 'k'), std::nullopt},
      {std::string(16, 'k') + "\n", std::nullopt},
      {"\xEF\xBB\xBF  " + std::string(16, 'k') + "\r\n", std::nullopt},
      {std::string(256, 'k'), std::nullopt},
      {std::string(257, 'k'), length},
      {"", length},
      {"  \n", length},
      {"ABCxyz0189-_.~ok", std::nullopt},
      {"abcdefgh ijklmnop", characters},
      {"abcdefgh+ijklmnop", characters},
      {"abcdefgh%2Bijklmnop", characters},
      {"abcdefgh\xC3\xA9ijklmnop", characters},
  };
  for (const auto& c : cases) {
    auto key = PanelKey::from_text(c.text);
    if (c.error) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), *c.error) << c.text;
    } else {
      // Prints the error only when there is one, because key.error() must not be read from a valid
      // key.
      EXPECT_TRUE(key) << c.text << ": " << (key ? "" : key.error());
    }
  }
}

TEST(PanelKey, MatchesOnlyTheExactTrimmedKey) {
  auto key = PanelKey::from_text("\xEF\xBB\xBF Secret-key_0123.~\n");
  ASSERT_TRUE(key);
  // The stored key is trimmed, but the candidate is not: a trailing space, a change of case or a
  // missing last character all fail.
  EXPECT_TRUE(key->matches("Secret-key_0123.~"));
  EXPECT_FALSE(key->matches("Secret-key_0123.~ "));
  EXPECT_FALSE(key->matches("secret-key_0123.~"));
  EXPECT_FALSE(key->matches("SECRET-KEY_0123.~"));
  EXPECT_FALSE(key->matches("Secret-key_0123."));
  EXPECT_FALSE(key->matches(""));
}

TEST(PanelKey, ReadNamesThePathInItsMessages) {
  TempFolder dir;
  const fs::path path = dir.file("moderation-key.txt");
  const std::string p = path.string();

  // File errors read "could not be read:" with the system's message, while rule breaches read
  // "path: " followed by the same message from_text gives.
  auto missing = PanelKey::read(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), p + " could not be read: No such file or directory");

  write(path, std::string(15, 'k'));
  EXPECT_EQ(PanelKey::read(path).error(), p + ": a key holds 16 to 256 characters");
  write(path, "sixteen+chars+++");
  EXPECT_EQ(PanelKey::read(path).error(), p + ": a key holds only letters, digits, -, _, . and ~");
  write(path, "\xFF\xFF");
  EXPECT_EQ(PanelKey::read(path).error(), p + " could not be read: it is not valid UTF-8");

  write(path, "0123456789abcdef\n");
  auto key = PanelKey::read(path);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->matches("0123456789abcdef"));
}

}  // namespace
}  // namespace tarvo2::host::moderation
