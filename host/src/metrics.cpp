/*
 * Turns the server's figures into Prometheus text. A Writer appends family headers and samples to
 * one string, and the render_* helpers each add one group of families, called in a fixed order by
 * render. Board::publish copies the loop's figures and their time in under the mutex.
 * Board::render copies them out under the same lock and derives their age, then renders outside
 * the lock, together with the panel's atomic counters and process figures read at that moment.
 * reason_name looks up the named Disconnect reasons, and render_closed uses it to keep named codes
 * out of its numeric pass.
 */
#include "metrics.hpp"

#include <charconv>
#include <cstdio>

namespace tarvo2::host::metrics {

namespace {

// Indexed by Phase, in the enum's order; render_state pairs entry i with loop.games[i].
constexpr std::array<std::string_view, phase_count> phase_names = {"lobby", "loading", "playing", "results",
                                                                   "intermission"};
// The bucket bounds as Prometheus writes them, in seconds.
constexpr std::array<std::string_view, PassHistogram::bounds_ns.size()> bound_texts = {
    "5e-05", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "1"};

// Disconnect reasons the core sends, by code.
struct NamedReason {
  std::uint8_t code;
  std::string_view name;
};
// Codes missing from this table, such as 2 to 5, get no name here, and render_closed writes them
// as decimal labels.
constexpr std::array<NamedReason, 7> named_reasons = {{{0, "normal"},
                                                       {1, "transport"},
                                                       {6, "not_host"},
                                                       {7, "bad_nickname"},
                                                       {8, "not_signed_in"},
                                                       {9, "bad_chat"},
                                                       {10, "reliable_flood"}}};

// Holds a reference to the caller's string, so the string must outlive the Writer; every method
// only appends.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Writes the HELP and TYPE lines that must come before a family's samples. The help text is
  // appended without escaping, so it must hold no backslash or line feed.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // One sample; `label` empty for none.
  void sample(std::string_view name, std::string_view label, std::string_view value_of_label, std::uint64_t value) {
    // The head ends in a space, so number follows it directly: for example
    // "tarvo2_games{phase=\"lobby\"} 2".
    head(name, label, value_of_label);
    number(value);
    out_ += '\n';
  }

  // Uses to_chars' shortest form, the one that reads back as the same double, so 1.5 becomes "1.5"
  // and 0.0015 becomes "0.0015".
  void sample_real(std::string_view name, double value) {
    out_ += name;
    out_ += ' ';
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, ec == std::errc() ? end : buf);
    out_ += '\n';
  }

  // Allows at most one label per sample. The label's value is escaped, but its name is appended as
  // given.
  void head(std::string_view name, std::string_view label, std::string_view value_of_label) {
    out_ += name;
    if (!label.empty()) {
      out_ += '{';
      out_ += label;
      out_ += "=\"";
      escaped(value_of_label);
      out_ += "\"}";
    }
    out_ += ' ';
  }

  void number(std::uint64_t value) {
    // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run short and its
    // error code can be ignored.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out_.append(buf, end);
  }

  // Label values: backslash, double quote and line feed are escaped.
  void escaped(std::string_view text) {
    for (char c : text) {
      if (c == '\\')
        out_ += "\\\\";
      else if (c == '"')
        out_ += "\\\"";
      else if (c == '\n')
        out_ += "\\n";
      else
        out_ += c;
    }
  }

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Divides by 1e9 in double precision, so 1'500'000 ns gives 0.0015 s.
double seconds_of(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// The families of the client libraries' process collector, under their names.
void render_process(Writer& w, const ProcessFigures& p) {
  w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.sample_real("process_cpu_seconds_total", p.cpu_seconds);
  if (p.max_fds) {
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("process_max_fds", "", "", *p.max_fds);
  }
  if (p.open_fds) {
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", "", "", *p.open_fds);
  }
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", "", "", p.resident_bytes);
  w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  w.sample_real("process_start_time_seconds", p.start_time_seconds);
  w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  w.sample("process_virtual_memory_bytes", "", "", p.virtual_bytes);
}

// The relay's counters, walked by their table.
void render_relay(Writer& w, const core::FrameRelayCounters& relay) {
  // Each table entry names a member pointer into FrameRelayCounters. A family with a null
  // `counter` has no unlabelled sample and shows only its per-cause samples.
  for (const core::RelayCounterFamily& family : core::relay_counter_families) {
    w.family(family.name, "counter", family.help);
    if (family.counter) w.sample(family.name, "", "", relay.*family.counter);
    for (const core::RelayCounterCause& cause : family.causes)
      w.sample(family.name, "cause", cause.cause, relay.*cause.counter);
  }
}

// The build's one sample, its labels escaped.
void render_build(Writer& w, const BuildInfo& build) {
  w.family("tarvo2_build_info", "gauge", "Program, version and build id of this server; always 1.");
  // The three labels are written by hand because sample takes only one label. Each value is
  // escaped.
  w.out() += "tarvo2_build_info{program=\"";
  w.escaped(build.program);
  w.out() += "\",version=\"";
  w.escaped(build.version);
  w.out() += "\",build=\"";
  w.escaped(build.build_id);
  w.out() += "\"} 1\n";
}

// The gauges of the server's state: players, connections and games.
void render_state(Writer& w, const LoopFigures& loop) {
  w.family("tarvo2_players", "gauge", "Connections that have signed in.");
  w.sample("tarvo2_players", "", "", loop.players);
  w.family("tarvo2_connections", "gauge", "Live connections, signed in or not.");
  w.sample("tarvo2_connections", "", "", loop.connections);
  w.family("tarvo2_connections_max", "gauge", "The most connections the server accepts at once.");
  w.sample("tarvo2_connections_max", "", "", loop.connection_limit);
  w.family("tarvo2_games", "gauge", "Games, by phase.");
  // One sample per phase, zero included, so every phase series exists from the first scrape.
  for (std::size_t i = 0; i < phase_count; ++i) w.sample("tarvo2_games", "phase", phase_names[i], loop.games[i]);
}

// The game port's traffic, and the Connects refused before any exchange.
void render_traffic(Writer& w, const LoopFigures& loop) {
  w.family("tarvo2_datagrams_received_total", "counter", "UDP datagrams received on the game port.");
  w.sample("tarvo2_datagrams_received_total", "", "", loop.datagrams_in);
  w.family("tarvo2_received_bytes_total", "counter", "Bytes of the UDP datagrams received on the game port.");
  w.sample("tarvo2_received_bytes_total", "", "", loop.bytes_in);
  w.family("tarvo2_datagrams_sent_total", "counter", "UDP datagrams sent from the game port.");
  w.sample("tarvo2_datagrams_sent_total", "", "", loop.datagrams_out);
  w.family("tarvo2_sent_bytes_total", "counter", "Bytes of the UDP datagrams sent from the game port.");
  w.sample("tarvo2_sent_bytes_total", "", "", loop.bytes_out);
  w.family("tarvo2_unreadable_receives_total", "counter",
           "Receive attempts on the game port that failed with an error other than would-block or reset.");
  w.sample("tarvo2_unreadable_receives_total", "", "", loop.unreadable_receives);
  w.family("tarvo2_connects_refused_total", "counter",
           "Connect datagrams dropped by the per-address limit before any key exchange.");
  w.sample("tarvo2_connects_refused_total", "", "", loop.connects_refused);
}

// Closed connections by Disconnect reason: the named ones always, any other
// code once it was seen.
void render_closed(Writer& w, const LoopFigures& loop) {
  w.family("tarvo2_connections_closed_total", "counter", "Connections closed, by Disconnect reason.");
  // Named reasons are always sampled, even at zero, so their series exist before any close.
  for (const auto& r : named_reasons)
    w.sample("tarvo2_connections_closed_total", "reason", r.name, loop.closed[r.code]);
  // The second pass covers codes 0 to 255 that are unnamed and non-zero. For example, code 42
  // closing 3 connections gives reason="42" with 3.
  for (std::size_t code = 0; code < loop.closed.size(); ++code) {
    if (loop.closed[code] == 0 || !reason_name(static_cast<std::uint8_t>(code)).empty()) continue;
    // The largest code, 255, has three digits, so 4 bytes are enough.
    char buf[4];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code);
    (void)ec;
    w.sample("tarvo2_connections_closed_total", "reason", std::string_view(buf, end), loop.closed[code]);
  }
}

// The loop's pass times, cumulative by bucket as Prometheus reads them.
void render_pass_times(Writer& w, const PassHistogram& pass) {
  w.family("tarvo2_loop_pass_seconds", "histogram",
           "Time of one loop pass, from receiving to sending, without the idle sleep.");
  // Turns per-bucket counts into the cumulative counts Prometheus expects. Counts 2, 0, 5 give
  // buckets 2, 2, 7.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bound_texts.size(); ++i) {
    cumulative += pass.counts[i];
    w.sample("tarvo2_loop_pass_seconds_bucket", "le", bound_texts[i], cumulative);
  }
  // counts.back() is the bucket past the last bound. Adding it makes +Inf and _count equal to the
  // total number of passes.
  cumulative += pass.counts.back();
  w.sample("tarvo2_loop_pass_seconds_bucket", "le", "+Inf", cumulative);
  w.sample_real("tarvo2_loop_pass_seconds_sum", seconds_of(pass.sum_ns));
  w.sample("tarvo2_loop_pass_seconds_count", "", "", cumulative);
}

// How long ago the loop published the figures shown.
void render_age(Writer& w, Clock::duration figures_age) {
  w.family("tarvo2_loop_figures_age_seconds", "gauge",
           "Seconds since the loop last published these figures; it publishes every second while it runs.");
  // A negative age is clamped to 0 before the conversion to unsigned.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(figures_age).count();
  w.sample_real("tarvo2_loop_figures_age_seconds", seconds_of(ns < 0 ? 0 : static_cast<std::uint64_t>(ns)));
}

// Panel answers by status code.
void render_panel(Writer& w, const PanelCounters& panel) {
  w.family("tarvo2_panel_requests_total", "counter", "Panel HTTP answers, by status code.");
  // The status 0 entry is the catch-all, so it is labelled "other" instead of a number.
  for (std::size_t i = 0; i < PanelCounters::statuses.size(); ++i) {
    std::uint16_t status = PanelCounters::statuses[i];
    // Statuses have at most five digits, so 8 bytes are enough.
    char buf[8];
    std::string_view label = "other";
    if (status != 0) {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, status);
      (void)ec;
      label = std::string_view(buf, end);
    }
    w.sample("tarvo2_panel_requests_total", "code", label, panel.of(i));
  }
}

}  // namespace

// Linear scan over the seven named entries; an empty view means the code has no name.
std::string_view reason_name(std::uint8_t reason) {
  for (const auto& r : named_reasons)
    if (r.code == reason) return r.name;
  return {};
}

std::string render(const LoopFigures& loop, const PanelCounters& panel, const BuildInfo& build,
                   std::optional<Clock::duration> figures_age, const std::optional<ProcessFigures>& process) {
  std::string text;
  // Reserves room up front so the appends seldom reallocate.
  text.reserve(6144);
  Writer w(text);
  render_build(w, build);
  render_state(w, loop);
  render_traffic(w, loop);
  render_closed(w, loop);
  render_relay(w, loop.relay);
  render_pass_times(w, loop.loop_pass);
  w.family("tarvo2_log_lines_dropped_total", "counter",
           "Log lines the console dropped because its queue was full; the log says how many as well.");
  w.sample("tarvo2_log_lines_dropped_total", "", "", loop.log_lines_dropped);
  // Before the first publish there is no age, and the family is left out entirely.
  if (figures_age) render_age(w, *figures_age);
  render_panel(w, panel);
  if (process) render_process(w, *process);
  return text;
}

// Copies the whole LoopFigures, including 256 close counters and the histogram, while the lock is
// held.
void Board::publish(const LoopFigures& figures, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  latest_ = figures;
  published_at_ = now;
}

// Holds the lock only for the copy, so a slow render never delays the loop's publish. The panel
// counters are read without the lock because they are atomics.
std::string Board::render(Clock::time_point now) const {
  LoopFigures copy;
  std::optional<Clock::duration> age;
  {
    std::lock_guard lock(mutex_);
    copy = latest_;
    // published_at_ stays empty until the first publish.
    if (published_at_) age = now - *published_at_;
  }
  return metrics::render(copy, panel_, build_, age, read_process());
}

}  // namespace tarvo2::host::metrics
