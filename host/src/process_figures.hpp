// What a Prometheus client library's process collector reports about its own
// process (CPU time, memory, file descriptors, start time), read from /proc.
// Read when a scrape renders the figures, on the scraping thread; the loop
// never waits for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo2::host::metrics {

struct ProcessFigures {
  double cpu_seconds = 0;  // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;  // the soft limit
};

// The fields of /proc/PID/stat that the figures come from, in the units the
// kernel writes them: clock ticks, bytes and pages.
struct StatFields {
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t start_ticks = 0;  // after boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};

// Reads the text of /proc/PID/stat. The program name in parentheses may hold
// spaces and parentheses of its own: the fields are counted from the last
// closing one. Absent when a field is missing or not a number.
std::optional<StatFields> parse_stat(std::string_view text);

// The "btime" line of /proc/stat: the boot time in seconds since the Unix
// epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

// The figures, given the fields and the system's units.
ProcessFigures process_figures(const StatFields& stat, std::uint64_t boot_time, std::uint64_t ticks_per_second,
                               std::uint64_t page_size);

// This process's figures now; absent when /proc cannot be read.
std::optional<ProcessFigures> read_process();

}  // namespace tarvo2::host::metrics
