// A headless game client for end-to-end tests, smoke checks and load.
//
// `Bot` is a `client::Client` on its own non-blocking UDP socket plus what a
// game client keeps of the game: its user id, the game it is in (slot,
// attributes, players), the other players' skaters, chat lines, lobby lists
// and the challenge flow. It streams synthetic pose frames (`Motion`) in
// runs coded against the frames the server has acknowledged (`FrameStream`),
// decodes every relayed run of the other players (`RunReceivers`) and
// acknowledges what it holds.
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
#include "bot_clock.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "frame_stream.hpp"
#include "messages.hpp"
#include "motion.hpp"
#include "run_receivers.hpp"

namespace tarvo2::bot {

// What a bot sees of its game.
struct GameView {
  std::uint32_t id = 0;
  std::uint8_t slot = 0;
  protocol::GameAttributes attributes;
  std::uint8_t phase = 0;
  std::map<std::uint8_t, protocol::PlayerInfo> players;  // by slot, the bot included
};

// The bot's part in a challenge (when it plays them, see `play_challenges`).
struct ChallengeView {
  std::uint32_t number = 0;
  std::uint8_t stage = 0;  // of the last ChallengeState
  bool participant = false;
  bool loaded_sent = false;
  std::uint32_t tick = 0;  // last tick reported
  bool finished_sent = false;
  bool finishing = false;
  std::vector<std::uint32_t> completed_ticks;
  std::optional<protocol::ChallengeResults> results;
  bool results_closed = false;
};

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
  const std::vector<frames::QuantFrame>& frames;
  Instant at;
};

class Bot {
 public:
  struct Settings {
    crypto::Build build;
    std::string nickname = "bot";
    std::string version;  // the game version text of SignIn and PlayNow
    // The socket's own address: absent picks the loopback address of the
    // server's family for a loopback server, else the wildcard address.
    std::optional<IpAddress> local;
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

  static std::expected<std::unique_ptr<Bot>, std::string> open(const SocketAddress& server, Settings settings);
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  int fd() const { return fd_; }
  const SocketAddress& server() const { return server_; }
  const SocketAddress& local() const { return local_; }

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
  bool set_skater(codec::Bytes skater);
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
  client::Client& client() { return client_; }
  const client::Client& client() const { return client_; }
  bool connected() const { return client_.connected(); }
  bool closed() const;
  std::optional<std::uint64_t> user_id() const { return client_.user_id; }
  const std::optional<GameView>& game() const { return game_; }
  bool in_world() const { return in_world_; }
  const std::map<std::uint64_t, codec::Bytes>& skaters() const { return skaters_; }
  const std::vector<protocol::ChatLine>& chat_lines() const { return chat_lines_; }
  const std::optional<protocol::LobbyList>& lobbies() const { return lobbies_; }
  const std::optional<std::uint8_t>& join_result() const { return join_result_; }
  const std::optional<std::uint8_t>& removed() const { return removed_; }
  const std::optional<std::uint64_t>& pong() const { return pong_; }
  const ChallengeView& challenge() const { return challenge_; }
  const FrameStream& frames() const { return stream_; }
  const RunReceivers& receivers() const { return receivers_; }
  const BotCounters& counters() const { return counters_; }
  BotCounters& counters() { return counters_; }
  const Settings& settings() const { return settings_; }
  // The last protocol problem (a bad accept proof, a message that does not
  // decode, an endpoint failure), if any.
  const std::optional<std::string>& error() const { return client_.error; }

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
  Bot(int fd, SocketAddress server, SocketAddress local, client::Client client, Settings settings);
  void handle(protocol::ServerMessage message, Instant now);
  void relay(const protocol::FrameRunRelay& relay);
  void joined(const protocol::Joined& joined);
  void player_left(const protocol::PlayerLeft& left);
  void challenge_state(const protocol::ChallengeState& state);
  void tick_complete(const protocol::TickComplete& tick);
  void send_run(Instant now);
  void flush(Instant now);
  void send_datagram(codec::ByteView datagram);
  void clear_game();

  int fd_ = -1;
  SocketAddress server_;
  SocketAddress local_;
  client::Client client_;
  Settings settings_;
  FrameStream stream_;
  RunReceivers receivers_;

  bool connecting_ = false;
  Instant next_connect_{};
  double rate_ = 0;
  Instant next_run_{};
  Instant run_until_ = Instant::max();
  Instant last_in_game_send_{};
  Instant last_acks_{};
  Instant next_due_{};
  bool dirty_ = false;

  std::optional<GameView> game_;
  bool in_world_ = false;
  std::map<std::uint64_t, codec::Bytes> skaters_;
  std::vector<protocol::ChatLine> chat_lines_;
  std::optional<protocol::LobbyList> lobbies_;
  std::optional<std::uint8_t> join_result_;
  std::optional<std::uint8_t> removed_;
  std::optional<std::uint64_t> pong_;
  std::optional<std::uint32_t> challenge_ticks_;
  protocol::GameResult challenge_result_;
  ChallengeView challenge_;
  BotCounters counters_;
  std::deque<protocol::ServerMessage> events_;
  std::vector<codec::Bytes> out_;
};

}  // namespace tarvo2::bot
