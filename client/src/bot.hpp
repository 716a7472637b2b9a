// A headless game client for end-to-end tests, smoke checks and load.
//
// `Bot` coordinates what a game client keeps: the conversation with the
// server (`BotLink`: a `client::Client` on its own non-blocking UDP socket),
// the lobby and the game it is in (`GameTracker`: slot, attributes, players,
// the other players' skaters, chat lines, lobby lists) and the challenge
// flow (`ChallengePlayer`). It streams synthetic pose frames (`Motion`) in
// runs coded against the frames the server has acknowledged (`FrameStream`),
// decodes every relayed run of the other players (`RunReceivers`) and
// acknowledges what it holds, each when `StreamSchedule` says.
//
// Nothing here blocks or sleeps: a bot reads what is waiting and sends what
// is due when asked, and `EventLoop` (event_loop.hpp) does the waiting for
// many bots at once.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "bot_challenge.hpp"
#include "bot_game.hpp"
#include "bot_link.hpp"
#include "client.hpp"
#include "client_clock.hpp"
#include "crypto.hpp"
#include "frame_stream.hpp"
#include "messages.hpp"
#include "motion.hpp"
#include "run_receivers.hpp"
#include "stream_schedule.hpp"

namespace tarvo2::client {

struct BotCounters {
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
  std::uint64_t runs_sent = 0;
  std::uint64_t frame_acks_received = 0;
  std::uint64_t relays_received = 0, relays_decoded = 0, relays_ignored = 0, relays_failed = 0;
  // Relayed runs that arrived while the bot was in no game (sent before the
  // server took it out of its game): not decoded.
  std::uint64_t relays_outside_game = 0;
  // Decoded relayed runs that named baselines: the server used this bot's
  // acknowledgements.
  std::uint64_t relays_with_baselines = 0;
  std::uint64_t acks_sent = 0;
};

// A decoded relayed run, for the bot's owner (latency, content checks).
struct RelayEvent {
  std::uint8_t slot;
  const protocol::FrameRun& run;
  const std::vector<protocol::frames::QuantFrame>& frames;
  Instant at;
};

class Bot {
 public:
  struct Settings {
    protocol::crypto::Build build;
    std::string nickname = "bot";
    std::string version;  // the game version text of SignIn and PlayNow
    // The socket's own address: absent picks the loopback address of the
    // server's family for a loopback server, else the wildcard address.
    std::optional<protocol::IpAddress> local;
    MotionSettings motion;
    std::uint32_t first_tick = 1000;
    unsigned frames_per_run = 3;
    // While in a game and sending nothing else, a KeepAlive this often.
    Duration keep_alive = 500ms;
    // Messages other than frames and their acknowledgements kept for the
    // owner (`take`, `events`); the oldest go beyond this.
    std::size_t max_events = 4096;
    // Whether relayed runs are decoded (and so acknowledged). A client that
    // only needs to stay in its game (a hostile one, say) counts them and
    // leaves them undecoded.
    bool decode_relays = true;
  };

  static std::expected<std::unique_ptr<Bot>, std::string> open(const protocol::SocketAddress& server,
                                                               Settings settings);
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  int fd() const { return link_.fd(); }
  const protocol::SocketAddress& server() const { return link_.server(); }
  const protocol::SocketAddress& local() const { return link_.local(); }

  // --- driving (the EventLoop calls these) ---
  // Reads every datagram waiting on the socket.
  void receive(Instant now);
  // Timers (Connect resends, frame runs, keep-alives, acknowledgements)
  // and the endpoint's due datagrams.
  void service(Instant now);
  // When `service` next has something to do by time alone.
  Instant next_due() const { return next_due_; }
  // Whether something arrived or was queued since the last `service`.
  bool dirty() const { return dirty_; }

  // --- actions (each queues; `service` sends) ---
  void connect(Instant now);
  bool sign_in();
  bool list_lobbies();
  bool play_now(const protocol::PlayNow& request);
  // Creates a fresh public free-skating game.
  bool create_game(std::uint64_t challenge_id = 0x7476326672656531ull);
  bool join(std::uint32_t game_id);
  bool leave_game();
  bool set_skater(protocol::codec::Bytes skater);
  bool chat(const std::string& text);
  bool ping(std::uint64_t stamp);
  bool send(const protocol::ClientMessage& message, bool reliable = true);
  // Streams `rate` runs a second, the first at `from`, then one every
  // `run_period(rate)` while the next falls before `until`; 0 stops. A bot
  // held up more than 250 ms behind its schedule skips the runs it missed
  // (a game client sends its current frames, it does not catch up).
  void stream(double rate, Instant from, Instant until = Instant::max());
  // Whether no run of the schedule remains (or none can be sent: the bot
  // is out of its game or connection).
  bool schedule_done() const;
  // Answers the challenge flow by itself: Loaded when loading as a
  // participant, ReachedTick 1..ticks one after another as they complete,
  // then Finished and SubmitResult with `result`.
  void play_challenges(std::uint32_t ticks, protocol::GameResult result);
  // A sealed Disconnect goes out at once; the bot is closed.
  void disconnect();

  // --- state ---
  client::Client& client() { return link_.client(); }
  const client::Client& client() const { return link_.client(); }
  bool connected() const { return link_.client().connected(); }
  bool closed() const { return link_.closed(); }
  std::optional<std::uint64_t> user_id() const { return link_.client().user_id; }
  const std::optional<GameView>& game() const { return game_.game(); }
  bool in_world() const { return game_.in_world(); }
  const std::map<std::uint64_t, protocol::codec::Bytes>& skaters() const { return game_.skaters(); }
  const std::vector<protocol::ChatLine>& chat_lines() const { return game_.chat_lines(); }
  const std::optional<protocol::LobbyList>& lobbies() const { return game_.lobbies(); }
  const std::optional<std::uint8_t>& join_result() const { return game_.join_result(); }
  const std::optional<std::uint8_t>& removed() const { return game_.removed(); }
  const std::optional<std::uint64_t>& pong() const { return game_.pong(); }
  const ChallengeView& challenge() const { return challenge_.view(); }
  const FrameStream& frames() const { return stream_; }
  const RunReceivers& receivers() const { return receivers_; }
  const BotCounters& counters() const { return counters_; }
  BotCounters& counters() { return counters_; }
  const Settings& settings() const { return settings_; }
  // The last protocol problem (a bad accept proof, a message that does not
  // decode, an endpoint failure), if any.
  const std::optional<std::string>& error() const { return link_.client().error; }

  // Messages kept for the owner, oldest first.
  std::deque<protocol::ServerMessage>& events() { return events_; }
  // Takes the oldest kept message of kind T.
  template <class T>
  std::optional<T> take() {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (const T* m = it->template get<T>()) {
        T out = *m;
        events_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  // Called for every decoded relayed run; only while the bot is in a game
  // (`game()` holds a value).
  std::function<void(Bot&, const RelayEvent&)> on_relay;

 private:
  Bot(BotLink link, Settings settings);
  void handle(protocol::ServerMessage message, Instant now);
  void follow(const protocol::ServerMessage& message);
  void keep(protocol::ServerMessage message);
  void relay(const protocol::FrameRunRelay& relay);
  void joined(const protocol::Joined& joined);
  void send_replies(const ChallengePlayer::Replies& replies);
  void stream_due(Instant now);
  void send_run(Instant now);
  void send_acks(Instant now);
  void flush(Instant now);
  void clear_game();

  Settings settings_;
  BotLink link_;               // the socket, the protocol client, Connect resends
  FrameStream stream_;         // the runs this bot sends
  RunReceivers receivers_;     // the runs relayed to it, and their acknowledgements
  StreamSchedule schedule_;    // when runs, KeepAlives and acknowledgements go
  GameTracker game_;           // the lobby and the game it is in
  ChallengePlayer challenge_;  // the challenge flow of that game
  BotCounters counters_;
  std::deque<protocol::ServerMessage> events_;  // at most `settings_.max_events`
  Instant next_due_{};
  bool dirty_ = false;
};

}  // namespace tarvo2::client
