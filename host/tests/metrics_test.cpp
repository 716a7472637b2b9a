/*
 * Checks the Prometheus text that render builds from loop figures, panel counters, build info and
 * optional process figures. It also checks the /proc parsing that produces the process figures,
 * and the Board that publishes loop figures and reports their age. sample_figures and
 * sample_process give every field its own number, so a value rendered under the wrong name shows
 * up as a mismatch. has_line matches whole lines, so one metric cannot pass by being the prefix of
 * a longer one. When promtool is on the path, two tests hand the rendered text and the packaged
 * alert rules to it and require exit status 0.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "temp_folder.hpp"

namespace tarvo2::host::metrics {
namespace {

using namespace std::chrono_literals;

// Build identity used by every render call below; its three strings come back as the labels of
// tarvo2_build_info.
const BuildInfo build{"tarvo2-server", "0.3.3", "0a1b2c3d"};

LoopFigures sample_figures() {
  LoopFigures f;
  f.players = 3;
  f.connections = 5;
  f.connection_limit = 512;
  // Per-phase game counts by index; the first four render as the lobby, loading, playing and
  // intermission rows expected below.
  f.games = {1, 0, 2, 0, 1};
  f.datagrams_in = 1000;
  f.bytes_in = 150000;
  f.datagrams_out = 1600;
  f.bytes_out = 240000;
  f.unreadable_receives = 2;
  f.connects_refused = 9;
  // Indexed by close code: 0 is expected under reason "normal" and 10 under "reliable_flood". The
  // named reason "transport" is never set here, yet it must still render with 0.
  f.closed[0] = 4;
  f.closed[10] = 1;
  f.closed[42] = 7;  // a code with no name
  f.relay.received = 730;
  f.relay.relayed = 700;
  // work_budget renders as cause="coding_budget", not under its own field name. frame_budget,
  // undecodable and not_playing stay at zero but must still appear as lines.
  f.relay.work_budget = 6;
  f.relay.host_share = 14;
  f.relay.ignored = 9;
  f.relay.reliable_flood = 1;
  f.relay.receivers = 4900;
  f.relay.delivered = 4888;
  // The three receiver drop fields render as relays_dropped_total with the causes coding_budget,
  // uncodable and queue_full, in that order.
  f.relay.unfunded_receivers = 10;
  f.relay.uncodable_receivers = 2;
  f.relay.refused_receivers = 3;
  f.relay.capped_receivers = 35;
  // 40 us and exactly 50 us fall in the first bucket (upper bounds are
  // inclusive), 3 ms in the 5 ms bucket, 2 s only in +Inf.
  f.loop_pass.observe(40us);
  f.loop_pass.observe(50us);
  f.loop_pass.observe(3ms);
  // The four observations sum to 0.00004 + 0.00005 + 0.003 + 2 = 2.00309 s, the expected _sum. The
  // cumulative buckets then count 2, 2, 3, 3 and 4.
  f.loop_pass.observe(2s);
  return f;
}

// cpu_seconds and start_time_seconds carry fractions, and the expected lines show both unrounded,
// 12.5 and 1766000000.25.
ProcessFigures sample_process() {
  ProcessFigures p;
  p.cpu_seconds = 12.5;
  p.resident_bytes = 24576000;
  p.virtual_bytes = 512000000;
  p.start_time_seconds = 1766000000.25;
  p.open_fds = 17;
  p.max_fds = 1024;
  return p;
}

// Runs a shell command; its standard output and error together.
std::string run(const std::string& command, int& status) {
  // Appending 2>&1 captures the tool's diagnostics as well, so a failure can print them and a pass
  // can require empty output.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    status = -1;
    return {};
  }
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // pclose gives the shell's termination status, so only a command that exited with 0 yields 0; -1
  // above stands for popen itself failing.
  status = ::pclose(p);
  return output;
}

bool has_line(const std::string& text, const std::string& line) {
  // A match is either the first line or a line framed by newlines, so even the last line must end
  // in a newline. A plain substring search would accept "tarvo2_players 3" inside a line reading
  // "tarvo2_players 30".
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, RendersEveryFigureUnderItsName) {
  PanelCounters panel;
  // Two 200s, one 503 and one unnamed code give the expected rows 2, 0 for the never-counted 404,
  // 1, and 1 under other.
  panel.count(200);
  panel.count(200);
  panel.count(503);
  panel.count(418);  // no row of its own
  // 1500ms is the age of the loop figures, expected as tarvo2_loop_figures_age_seconds 1.5.
  std::string text = render(sample_figures(), panel, build, 1500ms);

  // Histogram bounds print in shortest form, so 50 us appears as 5e-05, and each bucket counts
  // every observation at or below its bound.
  for (const char* line : {
           "tarvo2_build_info{program=\"tarvo2-server\",version=\"0.3.3\",build=\"0a1b2c3d\"} 1",
           "tarvo2_players 3",
           "tarvo2_connections 5",
           "tarvo2_connections_max 512",
           "tarvo2_games{phase=\"lobby\"} 1",
           "tarvo2_games{phase=\"loading\"} 0",
           "tarvo2_games{phase=\"playing\"} 2",
           "tarvo2_games{phase=\"intermission\"} 1",
           "tarvo2_datagrams_received_total 1000",
           "tarvo2_received_bytes_total 150000",
           "tarvo2_datagrams_sent_total 1600",
           "tarvo2_sent_bytes_total 240000",
           "tarvo2_unreadable_receives_total 2",
           "tarvo2_connects_refused_total 9",
           "tarvo2_connections_closed_total{reason=\"normal\"} 4",
           "tarvo2_connections_closed_total{reason=\"transport\"} 0",
           "tarvo2_connections_closed_total{reason=\"reliable_flood\"} 1",
           "tarvo2_connections_closed_total{reason=\"42\"} 7",
           "tarvo2_runs_received_total 730",
           "tarvo2_runs_relayed_total 700",
           "tarvo2_runs_dropped_total{cause=\"frame_budget\"} 0",
           "tarvo2_runs_dropped_total{cause=\"coding_budget\"} 6",
           "tarvo2_runs_dropped_total{cause=\"host_share\"} 14",
           "tarvo2_runs_dropped_total{cause=\"undecodable\"} 0",
           "tarvo2_runs_dropped_total{cause=\"ignored\"} 9",
           "tarvo2_runs_dropped_total{cause=\"not_playing\"} 0",
           "tarvo2_runs_dropped_total{cause=\"reliable_flood\"} 1",
           "tarvo2_relay_receivers_total 4900",
           "tarvo2_relays_delivered_total 4888",
           "tarvo2_relays_dropped_total{cause=\"coding_budget\"} 10",
           "tarvo2_relays_dropped_total{cause=\"uncodable\"} 2",
           "tarvo2_relays_dropped_total{cause=\"queue_full\"} 3",
           "tarvo2_relays_capped_total 35",
           "tarvo2_loop_pass_seconds_bucket{le=\"5e-05\"} 2",
           "tarvo2_loop_pass_seconds_bucket{le=\"0.0025\"} 2",
           "tarvo2_loop_pass_seconds_bucket{le=\"0.005\"} 3",
           "tarvo2_loop_pass_seconds_bucket{le=\"1\"} 3",
           "tarvo2_loop_pass_seconds_bucket{le=\"+Inf\"} 4",
           "tarvo2_loop_pass_seconds_sum 2.00309",
           "tarvo2_loop_pass_seconds_count 4",
           "tarvo2_loop_figures_age_seconds 1.5",
           "tarvo2_panel_requests_total{code=\"200\"} 2",
           "tarvo2_panel_requests_total{code=\"404\"} 0",
           "tarvo2_panel_requests_total{code=\"503\"} 1",
           "tarvo2_panel_requests_total{code=\"other\"} 1",
       })
    EXPECT_TRUE(has_line(text, line)) << "missing: " << line << "\n" << text;

  // Codes with no name and no count are left out.
  EXPECT_EQ(text.find("reason=\"43\""), std::string::npos);
  // Every family is introduced once by HELP and TYPE; counters end in _total.
  for (const char* family : {"tarvo2_players", "tarvo2_connections_closed_total", "tarvo2_loop_pass_seconds"}) {
    // find and rfind agree only when the HELP prefix occurs at most once. The trailing space keeps
    // one family name from matching a longer name that starts with it.
    std::string help = "# HELP " + std::string(family) + " ";
    EXPECT_EQ(text.find(help), text.rfind(help)) << family;
    EXPECT_NE(text.find("# TYPE " + std::string(family) + " "), std::string::npos) << family;
  }
  // The histogram family is typed once under its base name, not under its _bucket, _sum or _count
  // lines.
  EXPECT_TRUE(has_line(text, "# TYPE tarvo2_loop_pass_seconds histogram"));
  // Every relay family name already ends in _total and must be typed counter.
  for (const char* family : {"tarvo2_runs_received_total", "tarvo2_runs_relayed_total", "tarvo2_runs_dropped_total",
                             "tarvo2_relay_receivers_total", "tarvo2_relays_delivered_total",
                             "tarvo2_relays_dropped_total", "tarvo2_relays_capped_total"})
    EXPECT_TRUE(has_line(text, "# TYPE " + std::string(family) + " counter")) << family;
}

TEST(Metrics, ProcessFiguresUnderTheClientLibrariesNames) {
  // Process figures come as the fifth argument and add the process_ families; 1s is only the loop
  // figures' age.
  std::string text = render(sample_figures(), PanelCounters{}, build, 1s, sample_process());
  for (const char* line :
       {"process_cpu_seconds_total 12.5", "process_resident_memory_bytes 24576000",
        "process_virtual_memory_bytes 512000000", "process_start_time_seconds 1766000000.25", "process_open_fds 17",
        "process_max_fds 1024", "# TYPE process_cpu_seconds_total counter", "# TYPE process_open_fds gauge"})
    EXPECT_TRUE(has_line(text, line)) << "missing: " << line << "\n" << text;

  // What could not be read is left out; without /proc at all, every family.
  ProcessFigures partial = sample_process();
  // Clearing one optional field drops only that family, while process_max_fds still renders.
  partial.open_fds.reset();
  text = render(sample_figures(), PanelCounters{}, build, 1s, partial);
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
  EXPECT_TRUE(has_line(text, "process_max_fds 1024"));
  text = render(sample_figures(), PanelCounters{}, build, 1s, std::nullopt);
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(Metrics, ParsesTheProcessStatLine) {
  // Fields 14, 15 (user and system ticks), 22 (start ticks), 23 (virtual
  // bytes) and 24 (resident pages), after a name that holds spaces and
  // parentheses of its own.
  const std::string tail =
      " S 1 1234 1234 0 -1 4194560 900 0 0 0 250 75 0 0 20 0 6 0 4321 512000000 6000 18446744073709551615 1 1 0 0 0 0 "
      "0 "
      "4096 0 0 0 17 3 0 0 0 0 0\n";
  // Pairs each stat line with whether parse_stat should accept it. Every accepted line must yield
  // the same five fields from tail.
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {"1234 (tarvo2-server)" + tail, true},
      {"1234 (a b) (c))" + tail, true},
      {"1234 (tarvo2-server) S 1 1234", false},  // cut short
      {"1234 tarvo2-server" + tail, false},      // no name in parentheses
      {"1234 (x) S 1 1234 1234 0 -1 4194560 900 0 0 0 -250 75 0 0 20 0 6 0 4321 512000000 6000\n", false},
  };
  // The second case passes only if fields are counted from after the name's final closing
  // parenthesis, not its first. The fifth case has every field through 24, but its user tick count
  // is negative.
  for (const Case& c : cases) {
    std::optional<StatFields> got = parse_stat(c.text);
    ASSERT_EQ(got.has_value(), c.parses) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->user_ticks, 250u);
    EXPECT_EQ(got->system_ticks, 75u);
    EXPECT_EQ(got->start_ticks, 4321u);
    EXPECT_EQ(got->virtual_bytes, 512000000u);
    EXPECT_EQ(got->resident_pages, 6000u);
  }

  // Takes the number after btime on whichever line holds it; no btime line, or a non-number, gives
  // nullopt.
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1766000000\nprocesses 9\n"), 1766000000u);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("btime x\n"), std::nullopt);

  // Worked numbers: cpu_seconds = (250 + 75) / 100 = 3.25, resident_bytes = 6000 pages * 4096, and
  // start_time_seconds = 1766000000 + 4321 / 100 = 1766000043.21. So the third argument acts as
  // ticks per second and the fourth as bytes per page.
  const ProcessFigures f = process_figures(StatFields{250, 75, 4321, 512000000, 6000}, 1766000000, 100, 4096);
  EXPECT_DOUBLE_EQ(f.cpu_seconds, 3.25);
  EXPECT_EQ(f.resident_bytes, 6000u * 4096u);
  EXPECT_EQ(f.virtual_bytes, 512000000u);
  EXPECT_DOUBLE_EQ(f.start_time_seconds, 1766000043.21);
}

// This test process's own figures, as a scrape would read them.
TEST(Metrics, ReadsThisProcessFromProc) {
  // The wall clock is read before read_process, so a start time later than this plus one second of
  // slack fails.
  const auto before = std::chrono::system_clock::now();
  std::optional<ProcessFigures> p = read_process();
  ASSERT_TRUE(p);
  const double now_s = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_GE(p->cpu_seconds, 0.0);
  EXPECT_GT(p->resident_bytes, 0u);
  EXPECT_GE(p->virtual_bytes, p->resident_bytes);
  // Started before now, and not before the kernel's clock began.
  EXPECT_LE(p->start_time_seconds, now_s + 1.0);
  EXPECT_GT(p->start_time_seconds, 1.0e9);
  // Both descriptor figures are optional; here they must be present before they are compared.
  ASSERT_TRUE(p->open_fds && p->max_fds);
  EXPECT_GE(*p->open_fds, 3u);  // standard input, output and error at least
  EXPECT_LE(*p->open_fds, *p->max_fds);
}

TEST(Metrics, LabelValuesAreEscaped) {
  PanelCounters panel;
  std::string text = render({}, panel, BuildInfo{"p", "1\"2", "a\\b\nc"}, std::nullopt);
  EXPECT_TRUE(has_line(text, "tarvo2_build_info{program=\"p\",version=\"1\\\"2\",build=\"a\\\\b\\nc\"} 1")) << text;
}

TEST(Metrics, LogLinesTheConsoleDroppedAreACounterWithHelp) {
  PanelCounters panel;
  LoopFigures f;
  // Only this field is set; it alone must still produce a counter line with its own HELP and TYPE.
  f.log_lines_dropped = 12345;
  const std::string text = render(f, panel, build, std::nullopt);
  EXPECT_TRUE(has_line(text, "tarvo2_log_lines_dropped_total 12345")) << text;
  EXPECT_TRUE(has_line(text, "# TYPE tarvo2_log_lines_dropped_total counter")) << text;
  EXPECT_NE(text.find("# HELP tarvo2_log_lines_dropped_total Log lines the console dropped"), std::string::npos);
}

TEST(Metrics, BoardShowsTheAgeOfTheLoopsFiguresOnlyOncePublished) {
  // Before any publish, the board renders zero figures and no age line. After publish, render
  // computes the age from the time point it is given.
  Board board(build);
  // Time points built from a fixed offset make the age exact: (100 s + 7 s) - 100 s = 7.
  auto t0 = Clock::time_point{} + 100s;
  std::string before = board.render(t0);
  EXPECT_EQ(before.find("tarvo2_loop_figures_age_seconds"), std::string::npos);
  EXPECT_TRUE(has_line(before, "tarvo2_players 0"));

  board.publish(sample_figures(), t0);
  // panel() exposes the board's own counters, which render adds to the published loop figures.
  board.panel().count(404);
  std::string after = board.render(t0 + 7s);
  EXPECT_TRUE(has_line(after, "tarvo2_loop_figures_age_seconds 7"));
  EXPECT_TRUE(has_line(after, "tarvo2_players 3"));
  EXPECT_TRUE(has_line(after, "tarvo2_panel_requests_total{code=\"404\"} 1"));
}

// The real consumer's checker: syntax, HELP and TYPE, naming lints.
TEST(Metrics, PromtoolAcceptsTheText) {
  // std::system is nonzero when command -v finds no promtool, and the test is skipped rather than
  // failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/bootstrap installs it)";
  harness::TempFolder folder("tarvo2-metrics");
  PanelCounters panel;
  panel.count(200);
  auto path = folder.file("metrics.txt");
  harness::write_file(path, render(sample_figures(), panel, build, 250ms, sample_process()));

  int status = 0;
  // promtool check metrics reads the file on standard input. Any lint warning shows up as output,
  // so both status 0 and empty output are required.
  std::string output = run("promtool check metrics < '" + path.string() + "'", status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

// The shipped alert rules use these names; promtool evaluates them against
// made-up series (a stalled loop, budget drops, a nearly full server, a
// quiet one) and compares the alerts that fire.
TEST(Metrics, AlertRulesFireOnTheirCases) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/bootstrap installs it)";
  // TARVO2_SOURCE_DIR is a path fixed at build time, so the rules are read from the source tree.
  const std::string folder = std::string(TARVO2_SOURCE_DIR) + "/packaging/prometheus";
  int status = 0;
  // Both commands run inside the rules folder, so relative file names given there resolve.
  std::string output = run("cd '" + folder + "' && promtool check rules tarvo2-alerts.yml", status);
  EXPECT_EQ(status, 0) << output;
  output = run("cd '" + folder + "' && promtool test rules tarvo2-alerts_test.yml", status);
  EXPECT_EQ(status, 0) << output;

  // Every metric the rules name is one the server renders.
  std::string text = render(sample_figures(), PanelCounters{}, build, 1s);
  // Each name carries its terminator: a space, a brace or a full label set. It is searched right
  // after a newline, so it must begin a sample line of its own rather than match within a longer
  // name.
  for (const char* name :
       {"tarvo2_loop_figures_age_seconds ", "tarvo2_loop_pass_seconds_bucket{",
        "tarvo2_runs_dropped_total{cause=\"frame_budget\"}", "tarvo2_runs_dropped_total{cause=\"coding_budget\"}",
        "tarvo2_runs_dropped_total{cause=\"undecodable\"}", "tarvo2_runs_dropped_total{cause=\"host_share\"}",
        "tarvo2_runs_dropped_total{cause=\"ignored\"}", "tarvo2_runs_dropped_total{cause=\"not_playing\"}",
        "tarvo2_runs_dropped_total{cause=\"reliable_flood\"}", "tarvo2_relays_dropped_total{cause=\"coding_budget\"}",
        "tarvo2_relays_dropped_total{cause=\"uncodable\"}", "tarvo2_relays_dropped_total{cause=\"queue_full\"}",
        "tarvo2_connections ", "tarvo2_connections_max ", "tarvo2_unreadable_receives_total "})
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
}

}  // namespace
}  // namespace tarvo2::host::metrics
