/*
 * Turns argv into one Command and builds the fixed texts the program prints. Switches are checked
 * in priority order: --help, then --version, then the first moderator switch, then --update. Only
 * when none of these is present does it build a Run, holding an address and the switches it
 * ignores. The remaining functions only format strings for the caller to print or log.
 */
#include "arguments.hpp"

#include <algorithm>

namespace tarvo2::host::arguments {

Command parse_command_line(std::span<const char* const> args) {
  // args[0] is the program name and is skipped; an empty span stays empty.
  auto after_name = args.empty() ? args : args.subspan(1);
  // Null entries are skipped, so a null pointer never reaches string_view.
  auto present = [](std::span<const char* const> in, std::string_view what) {
    return std::any_of(in.begin(), in.end(), [&](const char* a) { return a && std::string_view(a) == what; });
  };
  // --help wins wherever it appears, e.g. "--version --help" prints help.
  if (present(after_name, "--help")) return Help{};
  if (present(after_name, "--version")) return Version{};
  // Only the first moderator switch counts. Its NAME is the next argument as given, even one
  // beginning with "--", and it is absent when the switch comes last or the next entry is null.
  for (std::size_t i = 0; i < after_name.size(); ++i) {
    if (!after_name[i]) continue;
    std::string_view arg(after_name[i]);
    if (arg != "--add-moderator" && arg != "--remove-moderator") continue;
    Moderator m{arg == "--add-moderator", std::nullopt};
    if (i + 1 < after_name.size() && after_name[i + 1]) m.name = std::string_view(after_name[i + 1]);
    return m;
  }
  // This check searches args with the program name included, unlike the checks above.
  if (present(args, "--update")) return Update{};

  Run run;
  for (const char* a : after_name) {
    if (!a) continue;
    std::string_view arg(a);
    // Only the first argument that is not a switch becomes the address; later ones are dropped
    // without a log line.
    if (!arg.starts_with("--")) {
      // An argument shorter than two characters never begins with "--", so
      // a lone "-" is an address argument.
      if (!run.address) run.address = arg;
      continue;
    }
    // Each ignored switch is recorded once, e.g. "--x --x" gives one entry and so one log line.
    if (std::find(run.ignored.begin(), run.ignored.end(), arg) == run.ignored.end()) run.ignored.push_back(arg);
  }
  return run;
}

std::string help_text(std::string_view program) {
  // The program name appears in each usage line, as the caller passes it.
  std::string p(program);
  return "usage: " + p + " [ip:port | ip | :port] [--update]\n" + "       " + p +
         " --add-moderator NAME | --remove-moderator NAME\n" + "       " + p +
         " --help | --version\n"
         "\n"
         "The tarvo2 dedicated multiplayer server. It listens for game clients on UDP\n"
         "and logs one line per event on standard output until SIGTERM or SIGINT\n"
         "stops it cleanly (a second signal ends it at once).\n"
         "\n"
         "Address (the first argument not beginning with \"--\"):\n"
         "  (none)          0.0.0.0, port 32082\n"
         "  ip              that IPv4 or IPv6 address, port 32082 (e.g. 127.0.0.1, ::1)\n"
         "  ip:port         exactly that address; IPv6 in brackets: [::1]:9000\n"
         "  :port           every IPv4 interface on that port; :0 lets the system choose\n"
         "  Host names are never resolved.\n"
         "\n"
         "Switches:\n"
         "  --update        fetch, verify and install the newest release, then exit\n"
         "  --add-moderator NAME\n"
         "                  add a panel moderator to moderators.json and print their new\n"
         "                  key once (only its Argon2id hash is stored), then exit\n"
         "  --remove-moderator NAME\n"
         "                  remove a panel moderator from moderators.json, then exit\n"
         "  --help          print this text and exit\n"
         "  --version       print the program name, version and build id, and exit\n"
         "  Other arguments beginning with \"--\" are ignored; the start-up log names them.\n"
         "\n"
         "Server folder (the program's folder, or the working directory for a file\n"
         "found only there); every file is optional:\n"
         "  server-config.json    {\"moderation_panel_port\": 8080}: the panel, stats and\n"
         "                        /metrics port (read at start); \"metrics_port\" adds a\n"
         "                        listener for /metrics alone, on \"metrics_address\"\n"
         "                        (127.0.0.1 when absent)\n"
         "  moderation-key.txt    the moderation panel's admin key (read at start)\n"
         "  moderators.json       named moderators and their key hashes (changes noticed)\n"
         "  moderation-log.jsonl  every moderation action (appended by the server)\n"
         "  ip-bans.json          IP bans (rewritten by the server; hand edits noticed)\n"
         "  chat-shadowbans.json  chat shadowbans (rewritten by the server; hand edits noticed)\n"
         "  badwords.txt          words refused in nicknames and chat (hand edits noticed)\n"
         "\n"
         "Environment:\n"
         "  NOTIFY_SOCKET, WATCHDOG_USEC  set by systemd (Type=notify, WatchdogSec)\n"
         "  AGONES_SDK_HTTP_PORT          set by Agones: report Ready, Health, Allocated while\n"
         "                                players are on, and the players; server-config.json's\n"
         "                                agones_ready_after_seconds and agones_player_tracking\n"
         "                                tune it\n";
}

// For example, ("prog", "v", "id") gives "prog v (build id)\n".
std::string version_text(std::string_view program, std::string_view version, std::string_view build_id) {
  std::string s;
  s.append(program).append(" ").append(version).append(" (build ").append(build_id).append(")\n");
  return s;
}

// Unlike the help and version texts it has no trailing newline, so it can be used as a single log
// line, as ignored_line is.
std::string no_build_key_line() {
  return "warning: this program was built without a build key (TARVO2_BUILD_KEY), so only game clients "
         "built without one can connect";
}

// For example, "--foo" gives "ignored argument --foo".
std::string ignored_line(std::string_view argument) {
  std::string s = "ignored argument ";
  s.append(argument);
  return s;
}

}  // namespace tarvo2::host::arguments
