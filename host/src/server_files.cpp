/*
 * Finds the server's files, reads single settings from server-config.json, stamps files so edits
 * can be noticed, and reads and writes whole files. Every setting reader goes through
 * first_setting, which reads the whole file with read_text and picks out the first pair with the
 * key, so each setting looked up costs one read of the file. panel_port, session_idle_minutes and
 * metrics_listener turn a bad value into an error sentence, while connection_settings keeps the
 * default and records a problem. read_text and read_existing_text share read_whole, and
 * replace_file builds on write_synced.
 */
#include "server_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ascii.hpp"
#include "concat.hpp"
#include "json.hpp"
#include "server_file_names.hpp"
#include "system_error.hpp"
#include "utf8.hpp"

namespace tarvo2::host::moderation {

namespace {

// The module's fixed texts.
namespace says {
constexpr std::string_view could_not_be_read = " could not be read: ";
constexpr std::string_view not_an_object = " does not read as a JSON object";
constexpr std::string_view not_a_port = ": moderation_panel_port is not a port from 1 to 65535";
constexpr std::string_view port_key = "moderation_panel_port";
constexpr std::string_view per_subnet_key = "connections_per_subnet";
constexpr std::string_view cap_from_key = "subnet_cap_from";
constexpr std::string_view not_a_count = " is not a whole number from ";
constexpr std::string_view default_holds = ": the default ";
constexpr std::string_view holds = " holds";
constexpr std::string_view metrics_port_key = "metrics_port";
constexpr std::string_view metrics_address_key = "metrics_address";
constexpr std::string_view not_a_metrics_port = ": metrics_port is not a port from 1 to 65535";
constexpr std::string_view not_an_address = ": metrics_address is not an IP address";
constexpr std::string_view too_large = "it is larger than 64 MiB";
constexpr std::string_view not_utf8 = "it is not valid UTF-8";
}  // namespace says

using text::cat;

// The error_code overload never throws: a path that is missing or cannot be examined counts as not
// a regular file.
bool regular_file(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<Path> program_folder() {
  std::error_code ec;
  // /proc/self/exe links to the running executable, so its parent is the program's folder; without
  // /proc the result is absent and the working directory is used instead.
  Path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<Path> working_directory() {
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return std::nullopt;
  return cwd;
}

// Owns one descriptor and closes it on scope exit; copying is deleted so the descriptor is closed
// once, and a negative value means nothing is held.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (close can report a failed write-back).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Server folder and settings
// ---------------------------------------------------------------------------

Path choose_server_file(std::string_view name, const std::optional<Path>& program_folder,
                        const std::optional<Path>& working_directory) {
  std::optional<Path> a, b;
  if (program_folder) a = *program_folder / name;
  if (working_directory) b = *working_directory / name;
  // For example, with program folder /opt/s and working directory /home/u: /home/u/name is chosen
  // only when /opt/s/name is not a regular file and /home/u/name is; when neither exists,
  // /opt/s/name is returned, so a file created later lands beside the program.
  if (a && b) return (!regular_file(*a) && regular_file(*b)) ? *b : *a;
  if (a) return *a;
  if (b) return *b;
  // Neither folder is known: the bare relative name resolves against whatever directory is current
  // when it is opened.
  return Path(name);
}

// The program folder and working directory are looked up again on each call, so a changed working
// directory can change the answer.
Path server_file(std::string_view name) { return choose_server_file(name, program_folder(), working_directory()); }

Path folder() {
  Path parent = server_file(text::server_file_names::settings).parent_path();
  // The parent is empty only for the bare name; "." keeps folder() / name relative to the working
  // directory.
  return parent.empty() ? Path(".") : parent;
}

namespace {

// The value of the first pair named `key` in server-config.json: absent when
// the file or the key is missing, or an error sentence for the log.
std::expected<std::optional<text::json::Value>, std::string> first_setting(const Path& settings, std::string_view key) {
  const std::string path = settings.string();
  auto content = read_text(settings);
  // Only a failure other than absence reaches here; the sentence reads "<path> could not be read:
  // <reason>".
  if (!content) return std::unexpected(cat({path, says::could_not_be_read, content.error()}));
  // A missing file means the setting is unset, not an error.
  if (!*content) return std::optional<text::json::Value>{};
  // Any failure to read the content as a JSON object gives one sentence, with no position or
  // detail.
  auto pairs = text::json::object(**content);
  if (!pairs) return std::unexpected(cat({path, says::not_an_object}));
  for (auto& [name, value] : *pairs) {
    // Only the first pair counts, valid or not.
    if (name == key) return std::optional<text::json::Value>(std::move(value));
  }
  return std::optional<text::json::Value>{};
}

// A setting's value as a whole number from 1 to `max`, written as a number or
// a string of digits.
std::optional<std::uint64_t> setting_number(const text::json::Value& value, std::uint64_t max) {
  // Booleans, null, arrays and objects are rejected; both numbers and strings are parsed from
  // their text after trim_unicode.
  if (!value.is_string() && !value.is_number()) return std::nullopt;
  auto n = text::parse_unsigned(text::trim_unicode(value.text), max);
  // parse_unsigned is given max as its bound, and zero is refused here, so the accepted range is 1
  // to max.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::optional<std::uint16_t>, std::string> panel_port(const Path& settings) {
  auto value = first_setting(settings, says::port_key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::uint16_t>{};
  auto port = setting_number(**value, 65535);
  // A present but unusable value is an error, unlike a missing one, which gives an empty optional.
  if (!port) return std::unexpected(cat({settings.string(), says::not_a_port}));
  // The value is at most 65535 here, so the narrowing keeps it whole.
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port));
}

std::expected<std::optional<std::uint32_t>, std::string> session_idle_minutes(const Path& settings) {
  auto value = first_setting(settings, "moderation_session_idle_minutes");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::uint32_t>{};
  // The bound is 7 × 24 × 60 = 10080 minutes: "10080" is accepted, "10081" or "0" gives the error
  // below.
  auto minutes = setting_number(**value, max_session_idle_minutes);
  if (!minutes) {
    return std::unexpected(
        cat({settings.string(), ": moderation_session_idle_minutes is not a number of minutes from 1 to ",
             std::to_string(max_session_idle_minutes)}));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*minutes));
}

// Each Setting holds a reference into out, so assigning w.value writes out.subnet_cap directly;
// values not set keep whatever SubnetCap starts with.
ConnectionSettings connection_settings(const Path& settings) {
  ConnectionSettings out;
  struct Setting {
    std::string_view key;
    std::size_t& value;
    std::uint64_t low, high;
  };
  const Setting wanted[] = {
      {says::per_subnet_key, out.subnet_cap.per_subnet, 1, core::limits::max_connections},
      {says::cap_from_key, out.subnet_cap.from, 0, core::limits::max_connections},
  };
  for (const Setting& w : wanted) {
    // The file's own problems are panel_port's to name.
    auto value = first_setting(settings, w.key);
    // A read error or a missing key leaves the default without recording a problem.
    if (!value || !*value) continue;
    const text::json::Value& v = **value;
    std::optional<std::uint64_t> n;
    if (v.is_string() || v.is_number()) n = text::parse_unsigned(text::trim_unicode(v.text), w.high);
    // The lower bound differs per key: subnet_cap_from accepts 0, connections_per_subnet does not,
    // so "0" for the latter parses but is refused here.
    if (n && *n >= w.low) {
      w.value = static_cast<std::size_t>(*n);
    } else {
      // w.value is still the default at this point, so the sentence names the value that stays,
      // e.g. "...: connections_per_subnet is not a whole number from 1 to <max>: the default <n>
      // holds".
      out.problems.push_back(cat({settings.string(), ": ", w.key, says::not_a_count, std::to_string(w.low), " to ",
                                  std::to_string(w.high), says::default_holds, std::to_string(w.value), says::holds}));
    }
  }
  return out;
}

std::expected<std::optional<protocol::SocketAddress>, std::string> metrics_listener(const Path& settings) {
  auto port = first_setting(settings, says::metrics_port_key);
  if (!port) return std::unexpected(std::move(port.error()));
  if (!*port) return std::optional<protocol::SocketAddress>{};
  auto number = setting_number(**port, 65535);
  if (!number) return std::unexpected(cat({settings.string(), says::not_a_metrics_port}));
  // Without metrics_address the listener stays on loopback.
  std::optional<protocol::IpAddress> ip = protocol::IpAddress::v4(127, 0, 0, 1);
  auto address = first_setting(settings, says::metrics_address_key);
  // A failed second read of the file is not reported here; the loopback default is kept.
  if (address && *address) {
    const text::json::Value& value = **address;
    // A non-string value, such as a number, counts as not an IP address.
    ip = value.is_string() ? protocol::IpAddress::parse(text::trim_unicode(value.text)) : std::nullopt;
    if (!ip) return std::unexpected(cat({settings.string(), says::not_an_address}));
  }
  return std::optional<protocol::SocketAddress>(
      protocol::SocketAddress{*ip, static_cast<std::uint16_t>(*number), 0, 0});
}

std::optional<Stamp> stamp(const Path& path) {
  struct stat st;
  // stat follows symbolic links; any failure gives absent.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Stamp s;
  // The nanosecond part lets two edits in the same second with equal sizes differ, where the file
  // system records sub-second times.
  s.modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

// ---------------------------------------------------------------------------
// File helpers
// ---------------------------------------------------------------------------

namespace {

// A failed read: the errno value (0 for a failure of the content) and the
// system's description.
struct Failure {
  // Content failures use 0 so read_text never mistakes them for a missing file.
  int error;
  std::string reason;
};

std::expected<std::string, Failure> read_whole(const Path& path) {
  // Non-blocking, so that a FIFO put in a file's place cannot hang the loop.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // errno is copied first so errno_text's own calls cannot change the value reported.
  if (fd.get() < 0) {
    int e = errno;
    return std::unexpected(Failure{e, text::errno_text(e)});
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Failure{errno, text::errno_text(errno)});
  // The size is checked before reading to refuse large files without reading them, and again in
  // the loop because the file can grow while read or report a size of zero.
  if (static_cast<std::uint64_t>(st.st_size) > max_file_size)
    return std::unexpected(Failure{0, std::string(says::too_large)});
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // Only EINTR is retried; EAGAIN from an empty FIFO is returned as a failure rather than
      // waited on.
      if (errno == EINTR) continue;
      return std::unexpected(Failure{errno, text::errno_text(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_file_size) return std::unexpected(Failure{0, std::string(says::too_large)});
  }
  // UTF-8 is checked once over the whole content, since a multi-byte character can span two reads.
  if (!text::valid_utf8(out)) return std::unexpected(Failure{0, std::string(says::not_utf8)});
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_text(const Path& path) {
  auto content = read_whole(path);
  if (content) return std::optional<std::string>(std::move(*content));
  // ENOENT or ENOTDIR (a part of the path is not a folder) mean absent; every other failure,
  // content failures included, is an error.
  if (content.error().error == ENOENT || content.error().error == ENOTDIR) return std::optional<std::string>();
  return std::unexpected(std::move(content.error().reason));
}

std::expected<std::string, std::string> read_existing_text(const Path& path) {
  auto content = read_whole(path);
  if (!content) return std::unexpected(std::move(content.error().reason));
  return std::move(*content);
}

std::expected<void, std::string> write_synced(const Path& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(text::errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    // A short write advances done and the loop writes the rest.
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync runs before close so the data is on disk before success is reported.
  if (::fsync(fd.get()) != 0) return std::unexpected(text::errno_text(errno));
  if (fd.close() != 0) return std::unexpected(text::errno_text(errno));
  return {};
}

std::expected<void, std::string> replace_file(const Path& path, std::string_view content) {
  Path fresh = path;
  // The temporary file sits beside the target, so the rename stays within one file system and
  // swaps the content in one step.
  fresh += ".new";
  auto written = write_synced(fresh, content);
  // The partial .new file is removed so it is not left behind.
  if (!written) {
    ::unlink(fresh.c_str());
    return written;
  }
  // A list file whose permissions the operator narrowed keeps them.
  struct stat old_file;
  if (::stat(path.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode))
    ::chmod(fresh.c_str(), old_file.st_mode & 07777);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    int e = errno;
    ::unlink(fresh.c_str());
    return std::unexpected(text::errno_text(e));
  }
  // Make the rename itself durable. The new content is on disk and in place
  // already, so a folder that cannot be flushed (some file systems refuse)
  // is not a failed save: a crash could at worst bring back the old list.
  Path dir = path.parent_path();
  // A bare file name lives in the current directory.
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

}  // namespace tarvo2::host::moderation
