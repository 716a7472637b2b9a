// The command line, read without side effects: which mode the program runs
// in, the address argument, and the "--" arguments it ignores. `main` acts on
// the result.
//
//   tarvo2-server [ip:port | ip | :port] [--update] [--help] [--version]
//   tarvo2-server --add-moderator NAME | --remove-moderator NAME
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo2::host::arguments {

// Print the help text on standard output and exit 0.
struct Help {};
// Print the version line on standard output and exit 0.
struct Version {};
// Run the self-update and exit.
struct Update {};
// Add a named moderator to moderators.json (printing its new key once), or
// remove one, and exit.
struct Moderator {
  bool add = true;
  // The argument after the switch; absent when there is none.
  std::optional<std::string_view> name;
};
// Start the server.
struct Run {
  // The first argument after the program name that does not begin with
  // "--"; absent when there is none. Parse it with parse_bind.
  std::optional<std::string_view> address;
  // Every other argument that begins with "--", once each, in order of
  // first appearance: the server names each in its start-up log.
  std::vector<std::string_view> ignored;
};
using Command = std::variant<Help, Version, Update, Moderator, Run>;

// `args` is argv whole, the program's own name first. "--help" and
// "--version" (whole arguments, anywhere after the program name) win over
// everything, "--help" first: asking for either never binds, updates or
// starts anything. Then "--add-moderator" or "--remove-moderator" (the first
// of them), with the argument after it as the name. Then "--update"
// anywhere, the program name included, selects the update. Otherwise the
// server runs.
Command parse_command_line(std::span<const char* const> args);

// The usage, every switch and the files of the server folder, ending with a
// line feed.
std::string help_text(std::string_view program);
// "{program} {version} (build {build id})" and a line feed.
std::string version_text(std::string_view program, std::string_view version, std::string_view build_id);
// "ignored argument {argument}".
std::string ignored_line(std::string_view argument);
// The start-up warning of a program built without a build key (the all-zero
// key): game clients of a real build are refused.
std::string no_build_key_line();

}  // namespace tarvo2::host::arguments
