// tarvo2-bot: a headless game client of this build, for smoke checks and
// load against a running tarvo2-server.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.hpp"
#include "bot_addresses.hpp"
#include "build_settings.hpp"
#include "client_messages.hpp"
#include "commands.hpp"

namespace {

using namespace tarvo2;

constexpr const char* usage_text =
    "usage: tarvo2-bot check ADDRESS [options]\n"
    "       tarvo2-bot load ADDRESS --bots N --per-game K --rate R --seconds S [options]\n"
    "\n"
    "A game client of this build (build key and labels built in) that speaks the\n"
    "server's whole protocol. ADDRESS is ip:port or [ipv6]:port.\n"
    "\n"
    "check: connects, signs in, pings, creates a game with play-now, skates for a\n"
    "  moment (frame runs until the server acknowledges them and puts the player\n"
    "  in the world), lists lobbies, leaves and disconnects. One line per step;\n"
    "  exit status 0 only when the server answered every step as it must.\n"
    "  --nickname NAME      the nickname to sign in with (default tarvo2-check)\n"
    "  --timeout SECONDS    time allowed for each step (default 5)\n"
    "  --challenge          create a challenge game instead and play one\n"
    "                       challenge through: start, load, ticks, finish, results\n"
    "\n"
    "load: N bots (1..512) in games of K (1..8): the first bot of each group\n"
    "  creates a game with play-now, the others join it by its id. Every bot\n"
    "  streams R frame runs a second (1..90) for S seconds (at most 600),\n"
    "  decodes and acknowledges what it receives, then all leave. Prints a\n"
    "  progress line every few seconds, then the runs due by the schedule, the\n"
    "  runs sent, the relayed runs due, received and decoded, the runs lost\n"
    "  (never sent, or sent but not delivered) against those due, the bots\n"
    "  dropped, how busy the bot threads were, relay latency (send to decode)\n"
    "  at p50, p99 and max, and datagrams per second both ways.\n"
    "  Loopback servers only; bots use source addresses 127.1.x.y, eight each.\n"
    "  Exit status 0 when every bot got into its game and none was dropped,\n"
    "  and no more than the allowed share of the runs due went unsent or was\n"
    "  lost; otherwise 1, and the last line says why.\n"
    "  --frames F           frames per run, 1..8 (default 3)\n"
    "  --threads T          threads driving the bots (default: enough for the\n"
    "                       load, by an estimate of the bots' work)\n"
    "  --max-loss PERCENT   the share of the runs due that may go unsent, and\n"
    "                       of the relayed runs due that may be lost (default 0.1)\n"
    "  --progress SECONDS   a progress line this often, 0 for none (default 5)\n"
    "  --bare               against tarvo2-bare-relay instead: the same bots, games\n"
    "                       and rates with plain datagrams (no handshake, crypto or\n"
    "                       coding), the baseline of the server's relay cost\n"
    "  --bare-bytes RUN,ACK sizes of the bare run and acknowledgement datagrams\n"
    "                       (default 120,60)\n"
    "\n"
    "common options:\n"
    "  --build-key HEX      the 64-digit build key of another build\n"
    "  --game-version TEXT  the game version text to sign in with (default ";

void usage(FILE* out) {
  std::fprintf(out, "%s%.*s)\n  --help               this text\n", usage_text,
               static_cast<int>(build_settings::version.size()), build_settings::version.data());
}

int bad(const std::string& message) {
  std::fprintf(stderr, "tarvo2-bot: %s\n", message.c_str());
  std::fprintf(stderr, "(tarvo2-bot --help shows the usage)\n");
  return 2;
}

using text::parse_number;

// What an option did: not one of this group's, taken as a flag, or taken
// with the value after it; an error is the message for `bad`.
enum class Taken { none, flag, with_value };
using OptionResult = std::expected<Taken, std::string>;

// One option and the argument after it (empty when there is none).
struct Option {
  std::string_view name, value;
  bool has_value = false;
  // Whether this is `n` with a value after it.
  bool is(std::string_view n) const { return name == n && has_value; }
};

OptionResult common_option(const Option& o, bot::CommonOptions& common) {
  if (o.is("--build-key")) {
    std::optional<protocol::crypto::Build> b = protocol::crypto::Build::from_hex(o.value);
    if (!b) return std::unexpected("--build-key needs 64 hexadecimal digits");
    common.build = *b;
  } else if (o.is("--game-version")) {
    if (o.value.empty() || o.value.size() > 64) return std::unexpected("--game-version needs 1 to 64 bytes");
    common.version = std::string(o.value);
  } else {
    return Taken::none;
  }
  return Taken::with_value;
}

OptionResult check_option(const Option& o, bot::CheckOptions& check) {
  double x = 0;
  if (o.is("--nickname")) {
    if (!protocol::valid_nickname(o.value)) return std::unexpected("--nickname: not a nickname the game can make");
    check.nickname = std::string(o.value);
  } else if (o.is("--timeout")) {
    if (!parse_number(o.value, 0.1, 600, x)) return std::unexpected("--timeout needs 0.1 to 600 seconds");
    check.timeout_seconds = x;
  } else if (o.name == "--challenge") {
    check.challenge = true;
    return Taken::flag;
  } else {
    return Taken::none;
  }
  return Taken::with_value;
}

// A whole number from `low` to `high`.
bool whole(std::string_view text, double low, double high, int& out) {
  double x = 0;
  if (!parse_number(text, low, high, x) || x != static_cast<int>(x)) return false;
  out = static_cast<int>(x);
  return true;
}

OptionResult load_option(const Option& o, bot::LoadOptions& load) {
  double x = 0;
  if (o.is("--bots")) {
    if (!whole(o.value, 1, 512, load.bots)) return std::unexpected("--bots needs 1 to 512");
  } else if (o.is("--per-game")) {
    if (!whole(o.value, 1, 8, load.per_game)) return std::unexpected("--per-game needs 1 to 8");
  } else if (o.is("--rate")) {
    if (!parse_number(o.value, 1, 90, x)) return std::unexpected("--rate needs 1 to 90 runs a second");
    load.rate = x;
  } else if (o.is("--seconds")) {
    if (!parse_number(o.value, 0.1, 600, x)) return std::unexpected("--seconds needs 0.1 to 600");
    load.seconds = x;
  } else if (o.is("--frames")) {
    if (!whole(o.value, 1, 8, load.frames_per_run)) return std::unexpected("--frames needs 1 to 8");
  } else if (o.name == "--bare") {
    load.bare = true;
    return Taken::flag;
  } else if (o.is("--bare-bytes")) {
    const auto comma = o.value.find(',');
    double run = 0, ack = 0;
    if (comma == std::string_view::npos || !parse_number(o.value.substr(0, comma), 14, 1200, run) ||
        !parse_number(o.value.substr(comma + 1), 14, 1200, ack))
      return std::unexpected("--bare-bytes needs RUN,ACK, each 14 to 1200");
    load.bare_run_bytes = static_cast<std::size_t>(run);
    load.bare_ack_bytes = static_cast<std::size_t>(ack);
  } else if (o.is("--max-loss")) {
    if (!parse_number(o.value, 0, 100, x)) return std::unexpected("--max-loss needs 0 to 100 percent");
    load.max_loss = x / 100;
  } else if (o.is("--progress")) {
    if (!parse_number(o.value, 0, 600, x)) return std::unexpected("--progress needs 0 to 600 seconds");
    load.progress_seconds = x;
  } else if (o.is("--threads")) {
    if (!whole(o.value, 1, 64, load.threads)) return std::unexpected("--threads needs 1 to 64");
  } else {
    return Taken::none;
  }
  return Taken::with_value;
}

// The options after the address, for `command`; an error is the message
// for `bad`.
std::expected<void, std::string> parse_options(std::string_view command, std::span<const std::string_view> args,
                                               bot::CommonOptions& common, bot::CheckOptions& check,
                                               bot::LoadOptions& load) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    Option o{args[i], {}, i + 1 < args.size()};
    if (o.has_value) o.value = args[i + 1];
    OptionResult r = common_option(o, common);
    if (r && *r == Taken::none && command == "check") r = check_option(o, check);
    if (r && *r == Taken::none && command == "load") r = load_option(o, load);
    if (!r) return std::unexpected(r.error());
    if (*r == Taken::none) return std::unexpected("unknown option or missing value: " + std::string(o.name));
    if (*r == Taken::with_value) ++i;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
  }
  if (args.size() < 2) {
    usage(stderr);
    return 2;
  }
  const std::string_view command = args[0];
  if (command != "check" && command != "load") return bad("unknown command " + std::string(command));

  bot::CommonOptions common;
  std::optional<protocol::SocketAddress> server = client::parse_address(args[1]);
  if (!server) return bad("ADDRESS must be ip:port or [ipv6]:port, not " + std::string(args[1]));
  common.server = *server;
  common.build = protocol::crypto::Build::from_hex(build_settings::build_key).value_or(protocol::crypto::Build());
  common.version = std::string(build_settings::version);

  bot::CheckOptions check;
  bot::LoadOptions load;
  if (auto parsed = parse_options(command, std::span(args).subspan(2), common, check, load); !parsed)
    return bad(parsed.error());

  if (command == "check") {
    check.common = std::move(common);
    return bot::run_check(check);
  }
  if (!client::is_loopback(common.server.ip))
    return bad("load runs against loopback servers only (127.0.0.0/8 or ::1), not " + common.server.to_string());
  load.common = std::move(common);
  return load.bare ? bot::run_bare_load(load) : bot::run_load(load);
}
