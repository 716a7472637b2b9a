/*
 * Checks parse_command_line against a table of argument vectors and the commands they should
 * yield, then the help, version and ignored-argument texts. A case's kind is compared with the
 * index of the variant that comes back, and for run and moderator commands their fields are
 * compared too.
 */
#include "arguments.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tarvo2::host::arguments {
namespace {

struct Expected {
  // The order of these enumerators must match the order of Command's alternatives, because the
  // test compares got.index() with kind.
  enum Kind { help, version, update, moderator, run } kind;
  // For a run command this is the address; for a moderator command it is the name.
  std::optional<std::string_view> address = std::nullopt;  // or the moderator's name
  std::vector<std::string_view> ignored = {};
  // Checked only for moderator commands: true for --add-moderator, false for --remove-moderator.
  bool add = true;
};

struct Case {
  std::vector<const char*> argv;
  Expected expected;
};

TEST(Arguments, CommandLineTable) {
  using E = Expected;
  // The table fixes precedence whatever the order: --help beats --version, which beats --update
  // and the moderator switches. The moderator switches beat --update, and the first moderator
  // switch wins. An empty argv runs with no address.
  const std::vector<Case> cases = {
      {{"tarvo2-server"}, {E::run}},
      {{"tarvo2-server", "127.0.0.1"}, {E::run, "127.0.0.1"}},
      {{"tarvo2-server", "--verbose", "127.0.0.1"}, {E::run, "127.0.0.1", {"--verbose"}}},
      {{"tarvo2-server", "--verbose"}, {E::run, std::nullopt, {"--verbose"}}},
      // Arguments after the address are ignored; only "--" ones are named,
      // each once.
      {{"tarvo2-server", ":9000", "extra", "--x", "--y", "--x"}, {E::run, ":9000", {"--x", "--y"}}},
      // A lone dash and a single-dash word are address arguments.
      {{"tarvo2-server", "-"}, {E::run, "-"}},
      {{"tarvo2-server", "-h"}, {E::run, "-h"}},
      {{"tarvo2-server", "--update=1", "::1"}, {E::run, "::1", {"--update=1"}}},
      {{"tarvo2-server", "--help=1"}, {E::run, std::nullopt, {"--help=1"}}},
      {{"tarvo2-server", "--HELP"}, {E::run, std::nullopt, {"--HELP"}}},
      {{"tarvo2-server", "--update"}, {E::update}},
      {{"tarvo2-server", "127.0.0.1", "--update"}, {E::update}},
      // The program's own name counts for --update, not for --help.
      {{"--update"}, {E::update}},
      {{"--help"}, {E::run}},
      {{"tarvo2-server", "--help"}, {E::help}},
      {{"tarvo2-server", ":1", "--version"}, {E::version}},
      {{"tarvo2-server", "--version", "--help"}, {E::help}},
      {{"tarvo2-server", "--update", "--help"}, {E::help}},
      {{"tarvo2-server", "--update", "--version"}, {E::version}},
      {{}, {E::run}},
      // Moderators: the argument after the switch is the name.
      {{"tarvo2-server", "--add-moderator", "ana"}, {E::moderator, "ana"}},
      {{"tarvo2-server", ":9000", "--remove-moderator", "bo", "--update"}, {E::moderator, "bo", {}, false}},
      {{"tarvo2-server", "--add-moderator"}, {E::moderator, std::nullopt}},
      {{"tarvo2-server", "--remove-moderator", "bo", "--add-moderator", "cy"}, {E::moderator, "bo", {}, false}},
      {{"tarvo2-server", "--add-moderator", "ana", "--help"}, {E::help}},
      // Not after the program's own name: the program name is no switch.
      {{"--add-moderator", "ana"}, {E::run, "ana"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joins the arguments so a failing case names its own command line.
    for (const char* a : c.argv) shown += std::string(a) + " ";
    Command got = parse_command_line(c.argv);
    ASSERT_EQ(got.index(), static_cast<std::size_t>(c.expected.kind)) << shown;
    if (const auto* run = std::get_if<host::arguments::Run>(&got)) {
      EXPECT_EQ(run->address, c.expected.address) << shown;
      EXPECT_EQ(run->ignored, c.expected.ignored) << shown;
    }
    if (const auto* moderator = std::get_if<host::arguments::Moderator>(&got)) {
      EXPECT_EQ(moderator->name, c.expected.address) << shown;
      EXPECT_EQ(moderator->add, c.expected.add) << shown;
    }
  }
}

TEST(Arguments, TextsForHelpVersionAndIgnoredArguments) {
  std::string help = help_text("tarvo2-server");
  EXPECT_TRUE(help.starts_with("usage: tarvo2-server [ip:port | ip | :port] [--update]\n"));
  EXPECT_TRUE(help.ends_with("\n"));
  for (const char* needle : {"--update", "--help", "--version", "server-config.json", "moderation-key.txt",
                             "ip-bans.json", "chat-shadowbans.json", "badwords.txt", "32082", "--add-moderator NAME",
                             "--remove-moderator NAME", "moderators.json", "moderation-log.jsonl"})
    EXPECT_NE(help.find(needle), std::string::npos) << needle;

  // The text is the program name, the version, then the build in parentheses, ending in a newline.
  EXPECT_EQ(version_text("tarvo2-server", "0.3.3", "1a2b3c4d"), "tarvo2-server 0.3.3 (build 1a2b3c4d)\n");
  EXPECT_EQ(ignored_line("--verbose"), "ignored argument --verbose");
}

}  // namespace
}  // namespace tarvo2::host::arguments
