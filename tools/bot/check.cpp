// tarvo2-bot check: one bot walks through what every game client does and
// says, step by step, whether the server answered as it must.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "bot.hpp"
#include "commands.hpp"
#include "event_loop.hpp"

namespace tarvo2::bot {

using namespace std::chrono_literals;

namespace {

// Writes the value as exactly 16 lowercase hex digits, zero-padded on the left, so the buffer of
// 17 holds the digits and the terminating null; the sign-in step uses it for the user id.
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// Only reasons 1, 2 and 4 get a sentence; any other code, such as 3 or 0, falls back to its bare
// number, for example "reason 3".
std::string reject_text(std::uint8_t reason) {
  switch (reason) {
    case 1: return "reason 1, the server speaks another protocol version";
    case 2: return "reason 2, the server refuses connections now";
    case 4: return "reason 4, the server is of another build";
    default: return "reason " + std::to_string(reason);
  }
}

// Runs the check steps in a fixed order, each printing one line and returning whether it passed;
// later steps rely on what earlier ones left in the members: a non-null bot_, a user id after
// sign-in, and game_id_ after create.
class Check {
 public:
  // Converts the fractional timeout to the client's duration type, so 5 becomes five seconds and
  // 0.5 half a second; options_ is kept by reference, so the options must outlive this object, as
  // they do in run_check.
  explicit Check(const CheckOptions& options)
      : options_(options),
        step_time_(
            std::chrono::duration_cast<client::Duration>(std::chrono::duration<double>(options.timeout_seconds))) {}

  int run();

 private:
  // Returns true so a step can end with return ok(...); flushing makes the line visible before the
  // next, possibly long, wait.
  bool ok(const std::string& step, const std::string& detail) {
    std::printf("%s: ok, %s\n", step.c_str(), detail.c_str());
    std::fflush(stdout);
    return true;
  }
  // Returns false so that the && chain in run() stops at the first failing step.
  bool failed(const std::string& step, const std::string& why) {
    std::printf("%s: failed, %s\n", step.c_str(), why.c_str());
    std::fflush(stdout);
    return false;
  }
  // Runs the loop until `done` or the bot is closed or the step's time is up.
  bool wait(const std::function<bool()>& done) {
    // run_until also stops when the bot closes, so the trailing done() turns a close or a timeout
    // into false; true means the condition really holds.
    return loop_.run_until([&] { return done() || bot_->closed(); }, step_time_) && done();
  }
  // Prefers a concrete cause over the step's own text: a server disconnect reason first, then a
  // connection error, then removal from the game; `what` is used only when none of these apply.
  std::string why_not(const std::string& what) {
    if (bot_->closed()) {
      if (bot_->client().disconnect_reason)
        return "the server closed the connection (reason " + std::to_string(*bot_->client().disconnect_reason) + ")";
      if (bot_->error()) return "the connection failed: " + *bot_->error();
      return "the connection is closed";
    }
    if (bot_->removed()) return "removed from the game (reason " + std::to_string(*bot_->removed()) + ")";
    return what;
  }
  // %g keeps the text short: 5 prints "5 s" and 0.5 prints "0.5 s".
  std::string within() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", options_.timeout_seconds);
    return buf;
  }

  bool connect();
  bool sign_in();
  bool ping();
  bool create();
  bool skate();
  bool list();
  bool challenge();
  bool leave();

  const CheckOptions& options_;
  client::Duration step_time_;
  client::EventLoop loop_;
  std::unique_ptr<client::Bot> bot_;
  std::uint32_t game_id_ = 0;
};

bool Check::connect() {
  client::Bot::Settings s;
  s.build = options_.common.build;
  s.nickname = options_.nickname;
  s.version = options_.common.version;
  // A fixed motion seed, so repeated checks drive the same motion.
  s.motion.seed = 0xC4EC;
  auto bot = client::Bot::open(options_.common.server, s);
  if (!bot) return failed("connect", bot.error());
  // bot_ is set before the loop check, so run() can still test and disconnect it if a later step
  // fails.
  bot_ = std::move(*bot);
  if (!loop_.ok() || !loop_.add(*bot_)) return failed("connect", "no event loop");
  bot_->connect(client::Clock::now());
  // The wait also ends early when the bot closes, for instance after a reject, and the branches
  // below tell a reject, an error and silence apart.
  if (!wait([&] { return bot_->connected(); })) {
    if (bot_->client().reject_reason)
      return failed("connect", "rejected with " + reject_text(*bot_->client().reject_reason));
    if (bot_->error()) return failed("connect", *bot_->error());
    return failed("connect", "no answer from " + options_.common.server.to_string() + " within " + within());
  }
  return ok("connect", "connection " + std::to_string(bot_->client().id) + " from " + bot_->local().to_string() +
                           " to " + options_.common.server.to_string());
}

bool Check::sign_in() {
  bot_->sign_in();
  // Success means a user id is present; create, challenge and the runs later dereference it.
  if (!wait([&] { return bot_->user_id().has_value(); }))
    return failed("sign in", why_not("no SignedIn within " + within()));
  return ok("sign in", "user " + hex16(*bot_->user_id()) + " as " + options_.nickname);
}

bool Check::ping() {
  // A fixed stamp, so only a Pong that echoes this value counts.
  const std::uint64_t stamp = 0x7476326368656b00ull;
  const client::Instant start = client::Clock::now();
  // Starting next at start makes the first Ping go out on the first pass of the wait condition.
  client::Instant next = start;
  // Pings go unreliably: ask again every 250 ms until a Pong comes.
  const bool answered = wait([&] {
    if (bot_->pong() == stamp) return true;
    if (client::Clock::now() >= next) {
      bot_->ping(stamp);
      // The condition runs on each loop pass, so with a 5 s timeout and no answer roughly 20 Pings
      // go out.
      next = client::Clock::now() + 250ms;
    }
    return false;
  });
  if (!answered) return failed("ping", why_not("no Pong within " + within()));
  // Measured from the first Ping, so the time includes any resends that went unanswered.
  const double ms = std::chrono::duration<double, std::milli>(client::Clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "Pong after %.2f ms", ms);
  return ok("ping", buf);
}

bool Check::create() {
  if (options_.challenge) {
    protocol::PlayNow p;
    p.mode = protocol::PlayNowMode::Custom;
    p.challenge_type = 0;  // a challenge kind that one player may start alone
    p.specific_challenge = true;
    // A fixed challenge id together with create_new asks for a fresh game of this exact challenge.
    p.challenge_id = 0x7476326368616c31ull;
    p.create_new = true;
    p.version = options_.common.version;
    bot_->play_now(p);
  } else {
    bot_->create_game();
  }
  // value_or(0) keeps waiting both while no JoinResult has come and while it is 0 (joining); any
  // nonzero result ends the wait without a game.
  if (!wait([&] { return bot_->game().has_value() || bot_->join_result().value_or(0) != 0; }))
    return failed("play now", why_not("no Joined within " + within()));
  if (!bot_->game())
    return failed("play now", "JoinResult " + std::to_string(*bot_->join_result()) + " instead of a new game");
  const client::GameView& g = *bot_->game();
  // Even with a game present, the JoinResult seen before it must have been joining.
  if (bot_->join_result() != protocol::JoinResult::joining)
    return failed("play now", "Joined without JoinResult 0 before it");
  // The new game must hold exactly one player, and that player must be this bot's user.
  if (g.players.size() != 1 || g.players.begin()->second.user_id != *bot_->user_id())
    return failed("play now", "the new game " + std::to_string(g.id) + " does not hold just this player");
  // The challenge path asks for type 0 and the plain create path must give type 8; the version
  // must match, and the game must be public, not matchmade and in phase 0.
  const std::uint8_t want_type = options_.challenge ? 0 : 8;
  if (g.attributes.challenge_type != want_type || g.attributes.version != options_.common.version ||
      g.attributes.is_private || g.attributes.matchmade || g.phase != 0)
    return failed("play now", "game " + std::to_string(g.id) + " has other attributes than asked for");
  // Kept for list() and leave(), which look this id up in the lobby list.
  game_id_ = g.id;
  return ok("play now", "created game " + std::to_string(g.id) + ", slot " + std::to_string(g.slot));
}

bool Check::skate() {
  protocol::codec::Bytes skater(96);
  // The byte pattern is i*7+3 truncated to 8 bits: byte 0 is 3, byte 1 is 10, and byte 40 is 283,
  // which wraps to 27.
  for (std::size_t i = 0; i < skater.size(); ++i) skater[i] = static_cast<std::uint8_t>(i * 7 + 3);
  bot_->set_skater(skater);
  // Starts streaming runs at 20 a second from now.
  bot_->stream(20, client::Clock::now());
  // Needs both entry into the world and at least one frame acknowledgement, so the runs that
  // follow can be coded against an acknowledged frame.
  const bool in_world = wait([&] { return bot_->in_world() && bot_->counters().frame_acks_received > 0; });
  if (!in_world) {
    const client::BotCounters& c = bot_->counters();
    return failed("skate", why_not(std::to_string(c.runs_sent) + " runs sent, " +
                                   std::to_string(c.frame_acks_received) + " acknowledged, " +
                                   (bot_->in_world() ? "in the world" : "never in the world") + " within " + within()));
  }
  // Skate on a little while, runs now coded against acknowledged frames.
  loop_.run_for(500ms);
  const client::BotCounters& c = bot_->counters();
  // The counters reference is taken before this test, but it is only read for the final message.
  if (bot_->closed() || !bot_->game()) return failed("skate", why_not("the game was lost while skating"));
  const std::uint64_t acked = bot_->frames().server_ack().value() ? 1 : 0;
  // Passes only if the server's acknowledged value is nonzero and at least one run was coded
  // against an acknowledged frame.
  if (!acked || bot_->frames().runs_with_baselines() == 0)
    return failed("skate", "no run could be coded against an acknowledged frame");
  return ok("skate", std::to_string(c.runs_sent) + " runs sent, " + std::to_string(c.frame_acks_received) +
                         " acknowledgements, " + std::to_string(bot_->frames().runs_with_baselines()) +
                         " runs against acknowledged frames, in the world");
}

bool Check::list() {
  bot_->list_lobbies();
  if (!wait([&] { return bot_->lobbies().has_value(); }))
    return failed("list lobbies", why_not("no LobbyList within " + within()));
  const auto& entries = bot_->lobbies()->entries;
  for (const protocol::LobbyInfo& e : entries) {
    // Other games in the list are skipped; only this check's own game is judged.
    if (e.game_id != game_id_) continue;
    // The listing must show one player out of a maximum of 8, in phase 0.
    if (e.players != 1 || e.max_players != 8 || e.phase != 0)
      return failed("list lobbies", "game " + std::to_string(game_id_) + " is listed with other figures");
    return ok("list lobbies", "game " + std::to_string(game_id_) + " listed with 1 player (" +
                                  std::to_string(entries.size()) + " listed)");
  }
  // Reached when no entry matched, including when the list is empty.
  return failed("list lobbies",
                "game " + std::to_string(game_id_) + " is not listed (" + std::to_string(entries.size()) + " listed)");
}

bool Check::challenge() {
  protocol::GameResult result;
  result.value = 12.5f;
  result.score = 4321;
  result.count = 3;
  result.detail = 7;
  result.flag = true;
  // Submits the result over three ticks, which matches the ticks 1, 2 and 3 checked below; the
  // start command is then sent as the host.
  bot_->play_challenges(3, result);
  bot_->send(protocol::HostCommand{protocol::HostCommand::start, 0});
  if (!wait([&] { return bot_->challenge().stage == protocol::ChallengeState::loading; }))
    return failed("challenge start", why_not("no loading ChallengeState within " + within()));
  if (!bot_->challenge().participant)
    return failed("challenge start", "loading without this player among the participants");
  // The return value is ignored: a passed stage prints its line and the step goes on.
  ok("challenge start", "challenge " + std::to_string(bot_->challenge().number) + " loading");
  if (!wait([&] { return bot_->challenge().stage == protocol::ChallengeState::started; }))
    return failed("challenge play", why_not("not started within " + within() + " of Loaded"));
  if (!wait([&] { return bot_->challenge().results.has_value(); }))
    return failed("challenge play", why_not(std::to_string(bot_->challenge().completed_ticks.size()) +
                                            " ticks completed, no results within " + within()));
  const client::ChallengeView& c = bot_->challenge();
  // An exact vector comparison, so a tick that is missing, repeated or out of order fails.
  if (c.completed_ticks != std::vector<std::uint32_t>{1, 2, 3} || !c.finishing)
    return failed("challenge play", "ticks or round end out of order");
  ok("challenge play", "ticks 1, 2 and 3 completed, round finishing");
  const auto& stats = c.results->stats;
  // Compares the single stat with the struct that was submitted, so the server must send back the
  // same values unchanged.
  if (stats.size() != 1 || stats[0].user_id != *bot_->user_id() || !(stats[0].result == result))
    return failed("challenge results", "the results do not hold this player's result as submitted");
  ok("challenge results", "one result, as submitted");
  if (!bot_->game()) return failed("challenge end", "out of the game before the results closed");
  // Reuses the current game attributes, so the next challenge has the same settings as this one.
  protocol::GameAttributes next = bot_->game()->attributes;
  bot_->send(protocol::SetNextChallenge{next});
  // Both the challenge stage and the game phase must return to the lobby state.
  if (!wait([&] {
        return bot_->challenge().stage == protocol::ChallengeState::lobby && bot_->game() && bot_->game()->phase == 0;
      }))
    return failed("challenge end", why_not("not back in the lobby within " + within()));
  return ok("challenge end", "back in the lobby");
}

bool Check::leave() {
  // Rate 0 stops the run stream before leaving.
  bot_->stream(0, client::Clock::now());
  bot_->leave_game();
  bot_->list_lobbies();
  if (!wait([&] { return bot_->lobbies().has_value(); }))
    return failed("leave", why_not("no LobbyList within " + within()));
  // Passes only when this game's id is missing from the list.
  for (const protocol::LobbyInfo& e : bot_->lobbies()->entries)
    if (e.game_id == game_id_)
      return failed("leave", "game " + std::to_string(game_id_) + " is still listed after leaving it");
  return ok("leave", "game " + std::to_string(game_id_) + " closed and no longer listed");
}

int Check::run() {
  // Short-circuit evaluation runs each step only after the previous one passed; the challenge step
  // runs only when asked for and otherwise counts as passed.
  const bool all = connect() && sign_in() && ping() && create() && skate() && list() &&
                   (!options_.challenge || challenge()) && leave();
  // Disconnects whenever still connected, even after a failed step, but prints the disconnect line
  // only when every step passed.
  if (bot_ && bot_->connected()) {
    loop_.run_for(50ms);  // let what is queued go out first
    bot_->disconnect();
    if (all) ok("disconnect", "sent");
  }
  std::printf("check: %s\n", all ? "ok" : "failed");
  // The exit status is 0 when every step passed and 1 otherwise.
  return all ? 0 : 1;
}

}  // namespace

int run_check(const CheckOptions& options) {
  // The options outlive the Check object here, which its reference member requires.
  Check check(options);
  return check.run();
}

}  // namespace tarvo2::bot
