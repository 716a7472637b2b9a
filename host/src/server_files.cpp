#include "moderation.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "codec.hpp"
#include "json.hpp"

namespace tarvo2::moderation {

namespace {

// The module's fixed texts.
namespace text {
constexpr std::string_view could_not_be_read = " could not be read: ";
constexpr std::string_view not_an_object = " does not read as a JSON object";
constexpr std::string_view not_a_port = ": moderation_panel_port is not a port from 1 to 65535";
constexpr std::string_view port_key = "moderation_panel_port";
constexpr std::string_view too_large = "it is larger than 64 MiB";
constexpr std::string_view not_utf8 = "it is not valid UTF-8";
constexpr std::string_view bans_lifted = " is gone: its bans are lifted";
constexpr std::string_view bad_list_1 = " does not read as a JSON object of \"address\": \"name\" pairs: the ";
constexpr std::string_view bad_list_2 = " bans in force stay";
constexpr std::string_view bans = " bans";
constexpr std::string_view skipped_1 = " (";
constexpr std::string_view skipped_2 = " of its entries name no IP address and are passed over)";
constexpr std::string_view no_bans = ": no bans";
constexpr std::string_view key_length = "a key holds 16 to 256 characters";
constexpr std::string_view key_characters = "a key holds only letters, digits, -, _, . and ~";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
}  // namespace text

std::string errno_text(int error) { return std::system_category().message(error); }

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Unicode white space (the White_Space property) in UTF-8.
constexpr std::string_view multi_byte_spaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto w : multi_byte_spaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : multi_byte_spaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

bool regular_file(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<Path> program_folder() {
  std::error_code ec;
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

// An unsigned 16-bit decimal: an optional single '+', then one or more digits.
std::optional<std::uint16_t> parse_port_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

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

void sodium_ready() {
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server folder and settings
// ---------------------------------------------------------------------------

Path choose_server_file(std::string_view name, const std::optional<Path>& program_folder,
                        const std::optional<Path>& working_directory) {
  std::optional<Path> a, b;
  if (program_folder) a = *program_folder / name;
  if (working_directory) b = *working_directory / name;
  if (a && b) return (!regular_file(*a) && regular_file(*b)) ? *b : *a;
  if (a) return *a;
  if (b) return *b;
  return Path(name);
}

Path server_file(std::string_view name) {
  return choose_server_file(name, program_folder(), working_directory());
}

Path folder() {
  Path parent = server_file("server-config.json").parent_path();
  return parent.empty() ? Path(".") : parent;
}

std::expected<std::optional<std::uint16_t>, std::string> panel_port(const Path& settings) {
  const std::string path = settings.string();
  auto content = read_text(settings);
  if (!content) {
    if (content.error().not_found) return std::optional<std::uint16_t>{};
    return std::unexpected(cat({path, text::could_not_be_read, content.error().reason}));
  }
  auto pairs = json::object(*content);
  if (!pairs) return std::unexpected(cat({path, text::not_an_object}));
  for (const auto& [key, value] : *pairs) {
    if (key != text::port_key) continue;
    // Only the first pair counts, valid or not.
    if (value.is_string() || value.is_number()) {
      auto port = parse_port_text(trim(value.text));
      if (port && *port != 0) return std::optional<std::uint16_t>(*port);
    }
    return std::unexpected(cat({path, text::not_a_port}));
  }
  return std::optional<std::uint16_t>{};
}

std::optional<Stamp> stamp(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Stamp s;
  s.modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

IpAddress address(const IpAddress& ip) { return ip.canonical(); }
IpAddress address(const SocketAddress& peer) { return peer.ip.canonical(); }

// ---------------------------------------------------------------------------
// File helpers
// ---------------------------------------------------------------------------

std::expected<std::string, ReadError> read_text(const Path& path) {
  // Non-blocking, so that a FIFO put in a file's place cannot hang the loop.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    int e = errno;
    return std::unexpected(ReadError{e == ENOENT || e == ENOTDIR, errno_text(e)});
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{false, errno_text(errno)});
  if (static_cast<std::uint64_t>(st.st_size) > max_file_size)
    return std::unexpected(ReadError{false, std::string(text::too_large)});
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{false, errno_text(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_file_size) return std::unexpected(ReadError{false, std::string(text::too_large)});
  }
  if (!codec::valid_utf8(out)) return std::unexpected(ReadError{false, std::string(text::not_utf8)});
  return out;
}

std::expected<void, std::string> write_synced(const Path& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (fd.close() != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> replace_file(const Path& path, std::string_view content) {
  Path fresh = path;
  fresh += ".new";
  auto written = write_synced(fresh, content);
  if (!written) {
    ::unlink(fresh.c_str());
    return written;
  }
  // A list file whose permissions the operator narrowed keeps them.
  struct stat old_file;
  if (::stat(path.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode))
    ::chmod(fresh.c_str(), old_file.st_mode & 07777);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    return std::unexpected(errno_text(e));
  }
  // Make the rename itself durable. The new content is on disk and in place
  // already, so a folder that cannot be flushed (some file systems refuse)
  // is not a failed save: a crash could at worst bring back the old list.
  Path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// ---------------------------------------------------------------------------
// Ban lists
// ---------------------------------------------------------------------------

std::optional<std::string> BanList::refresh() {
  if (!path_) return std::nullopt;
  const std::string path = path_->string();
  auto now = stamp(*path_);
  if (!now) {
    if (!stamp_) return std::nullopt;
    stamp_.reset();
    if (entries_.empty()) return std::nullopt;
    entries_.clear();
    return cat({path, text::bans_lifted});
  }
  if (stamp_ && *stamp_ == *now) return std::nullopt;
  // Kept before reading, so that a broken file is reported once per change.
  stamp_ = now;
  auto content = read_text(*path_);
  std::optional<json::Pairs> pairs;
  if (content) pairs = json::object(*content);
  if (!pairs) return cat({path, text::bad_list_1, std::to_string(entries_.size()), text::bad_list_2});

  Entries fresh;
  std::size_t skipped = 0;
  for (auto& [key, value] : *pairs) {
    std::string_view trimmed = trim(key);
    // The address parser reads up to a NUL byte; a key holding one is not an
    // address.
    std::optional<IpAddress> ip;
    if (trimmed.find('\0') == std::string_view::npos) ip = IpAddress::parse(trimmed);
    if (!ip) {
      ++skipped;
      continue;
    }
    fresh[ip->canonical()] = value.is_string() ? std::move(value.text) : std::string();
  }
  entries_ = std::move(fresh);
  std::string line = cat({path, ": ", std::to_string(entries_.size()), text::bans});
  if (skipped > 0) line += cat({text::skipped_1, std::to_string(skipped), text::skipped_2});
  return line;
}

std::string BanList::text() const {
  if (entries_.empty()) return "{}\n";
  std::string out = "{\n";
  std::size_t left = entries_.size();
  for (const auto& [ip, name] : entries_) {
    out += "  ";
    json::quote_into(out, ip.to_string());
    out += ": ";
    json::quote_into(out, name);
    if (--left > 0) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

std::expected<void, std::string> BanList::save() {
  if (!path_) return {};
  auto replaced = replace_file(*path_, text());
  if (!replaced) return replaced;
  // Our own write is not an outside edit.
  stamp_ = stamp(*path_);
  return {};
}

std::optional<std::expected<void, std::string>> BanList::insert(const IpAddress& ip, std::string name) {
  auto [it, added] = entries_.try_emplace(ip.canonical(), std::move(name));
  (void)it;
  if (!added) return std::nullopt;
  return save();
}

std::optional<BanList::Removed> BanList::remove(const IpAddress& ip) {
  auto it = entries_.find(ip.canonical());
  if (it == entries_.end()) return std::nullopt;
  std::string name = std::move(it->second);
  entries_.erase(it);
  return Removed{std::move(name), save()};
}

bool BanList::contains(const IpAddress& ip) const {
  if (entries_.empty()) return false;
  return entries_.contains(ip.canonical());
}

std::string BanList::no_bans_line() const {
  return cat({path_ ? path_->string() : std::string(), text::no_bans});
}

// ---------------------------------------------------------------------------
// Panel key
// ---------------------------------------------------------------------------

std::expected<PanelKey, std::string> PanelKey::from_text(std::string_view content) {
  if (content.starts_with(text::byte_order_mark)) content.remove_prefix(text::byte_order_mark.size());
  std::string_view key = trim(content);
  if (key.size() < min_length || key.size() > max_length) return std::unexpected(std::string(text::key_length));
  for (char c : key) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.' || c == '~';
    if (!allowed) return std::unexpected(std::string(text::key_characters));
  }
  sodium_ready();
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return PanelKey(digest);
}

std::expected<PanelKey, std::string> PanelKey::read(const Path& path) {
  auto content = read_text(path);
  if (!content) return std::unexpected(cat({path.string(), text::could_not_be_read, content.error().reason}));
  auto key = from_text(*content);
  // The key text is not kept past this point.
  sodium_memzero(content->data(), content->size());
  if (!key) return std::unexpected(cat({path.string(), ": ", key.error()}));
  return key;
}

bool PanelKey::matches(std::span<const std::uint8_t> presented) const {
  sodium_ready();
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), presented.data(), presented.size());
  return sodium_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

bool PanelKey::matches(std::string_view presented) const {
  return matches(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(presented.data()),
                                               presented.size()));
}

}  // namespace tarvo2::moderation
