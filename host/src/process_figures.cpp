/*
 * Gathers this process's CPU time, memory, start time and file-descriptor figures from Linux /proc
 * and system calls. read_process reads /proc/self/stat and /proc/stat, hands their text to
 * parse_stat and parse_boot_time, and only then converts ticks and pages with the sysconf clock
 * rate and page size in process_figures. Parsing and conversion work on plain text and numbers,
 * apart from the file reading. The open-descriptor count and limit are added last and may each be
 * absent while the rest is present.
 */
#include "process_figures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

namespace tarvo2::host::metrics {

namespace {

// /proc/PID/stat counts its fields from 1 (pid) and 2 (the name); the rest
// follow the name's closing parenthesis, the state (3) first.
constexpr std::size_t first_after_name = 3;
// Positions in /proc/PID/stat: user and system CPU ticks, start ticks since boot, virtual size in
// bytes and resident size in pages.
constexpr std::size_t utime_field = 14, stime_field = 15, starttime_field = 22, vsize_field = 23, rss_field = 24;

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12k", "-1" or empty give nothing, so a non-numeric field such
  // as the state letter comes out absent.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The whole of a small file of /proc, or absent.
std::optional<std::string> read_small(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    // /proc files report no size, so reading runs until read returns 0; an interrupted read is
    // retried.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
    // More than 1 MiB is treated as a failure rather than kept.
    if (text.size() > (1u << 20)) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

// Entries of /proc/self/fd, the one that lists them included (as the client
// libraries count).
std::optional<std::uint64_t> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

std::optional<std::uint64_t> soft_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
  // The last ')' is used because the name between the parentheses may itself hold ')' or spaces.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Indexed by field number, so slots 0 to 2 stay empty; only fields 3 to 24 are split.
  std::array<std::optional<std::uint64_t>, rss_field + 1> fields{};
  std::size_t field = first_after_name;
  while (field <= rss_field) {
    const std::size_t start = rest.find_first_not_of(" \n");
    // Fewer than 24 fields makes the whole parse fail.
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // A field ends at a space, a newline or the end of the text.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields[field++] = number(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Only the five needed fields must be numbers; others, such as the state, may be absent.
  for (std::size_t f : {utime_field, stime_field, starttime_field, vsize_field, rss_field})
    if (!fields[f]) return std::nullopt;
  return StatFields{*fields[utime_field], *fields[stime_field], *fields[starttime_field], *fields[vsize_field],
                    *fields[rss_field]};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  constexpr std::string_view key = "btime ";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The line must begin with "btime " exactly, and the rest must be a plain number, else the
    // result is absent.
    if (line.starts_with(key)) return number(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

ProcessFigures process_figures(const StatFields& stat, std::uint64_t boot_time, std::uint64_t ticks_per_second,
                               std::uint64_t page_size) {
  const double ticks = static_cast<double>(ticks_per_second);
  ProcessFigures f;
  // At 100 ticks per second, 300 user and 200 system ticks give 5.0 s.
  f.cpu_seconds = static_cast<double>(stat.user_ticks + stat.system_ticks) / ticks;
  // 1000 resident pages of 4096 bytes give 4096000 bytes.
  f.resident_bytes = stat.resident_pages * page_size;
  f.virtual_bytes = stat.virtual_bytes;
  // btime is seconds since the epoch: 1000 s at boot plus 250 start ticks at 100 per second gives
  // 1002.5 s.
  f.start_time_seconds = static_cast<double>(boot_time) + static_cast<double>(stat.start_ticks) / ticks;
  return f;
}

std::optional<ProcessFigures> read_process() {
  const std::optional<std::string> stat_text = read_small("/proc/self/stat");
  const std::optional<std::string> system_text = read_small("/proc/stat");
  if (!stat_text || !system_text) return std::nullopt;
  const std::optional<StatFields> stat = parse_stat(*stat_text);
  const std::optional<std::uint64_t> boot_time = parse_boot_time(*system_text);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // A failure in either file, its parsing or either sysconf value leaves no figures at all.
  if (!stat || !boot_time || ticks <= 0 || page <= 0) return std::nullopt;
  ProcessFigures f =
      process_figures(*stat, *boot_time, static_cast<std::uint64_t>(ticks), static_cast<std::uint64_t>(page));
  f.open_fds = count_open_fds();
  f.max_fds = soft_fd_limit();
  return f;
}

}  // namespace tarvo2::host::metrics
