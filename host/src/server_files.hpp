// The server's files and the moderation state kept in them.
//
// Where the server's files live (server_file, folder), the one setting of
// server-config.json (panel_port), file stamps for noticing edits, canonical
// IP addresses, the two persistent ban lists (BanList) and the moderation
// panel key (PanelKey).
//
// Nothing here stops the server: every file problem becomes an absent
// result, an empty list or a complete log sentence that names the path.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "address.hpp"

namespace tarvo2::moderation {

using Path = std::filesystem::path;

// ---------------------------------------------------------------------------
// Server folder and settings
// ---------------------------------------------------------------------------

// The path of one of the server's files: beside the program when it is there
// (or when it is nowhere), in the working directory only when it exists there
// and not beside the program. Never fails; without a program path and a
// working directory the bare name is returned.
Path server_file(std::string_view name);

// The choice server_file makes, with the program's folder and the working
// directory given (absent when they cannot be found).
Path choose_server_file(std::string_view name, const std::optional<Path>& program_folder,
                        const std::optional<Path>& working_directory);

// The folder of the chosen server-config.json: where the ban lists and the
// panel key live. "." when that path has no parent.
Path folder();

// The moderation panel's TCP port from server-config.json: a port from 1 to
// 65535, absent when the file is missing or names none, or an error sentence
// for the log.
std::expected<std::optional<std::uint16_t>, std::string> panel_port(const Path& settings);

// What a watched file looked like when it was last seen. Two stamps are equal
// when both parts are.
struct Stamp {
  // Wall-clock modification time since the Unix epoch; zero when the file
  // system cannot report one.
  std::chrono::nanoseconds modified{0};
  std::uint64_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The file's stamp (symbolic links followed), or absent when it cannot be
// examined (typically: it does not exist).
std::optional<Stamp> stamp(const Path& path);

// The canonical form of an address: IPv4-mapped IPv6 becomes IPv4; every
// other address stays as it is. Every ban list, per-address limit and panel
// lock-out keys on it.
IpAddress address(const IpAddress& ip);
IpAddress address(const SocketAddress& peer);

// ---------------------------------------------------------------------------
// File helpers shared by the watched files
// ---------------------------------------------------------------------------

// Files larger than this are refused as unreadable rather than read into
// memory.
inline constexpr std::uint64_t max_file_size = 64ull << 20;

struct ReadError {
  bool not_found = false;  // the file does not exist
  std::string reason;      // the system's description of the failure
};

// Reads a whole file that must be valid UTF-8.
std::expected<std::string, ReadError> read_text(const Path& path);

// Writes `text` to `path` (created with mode 0644 or truncated) and flushes
// it to disk before returning. The error is the system's description.
std::expected<void, std::string> write_synced(const Path& path, std::string_view text);

// Replaces `path` by a file holding `text` such that a crash at any moment
// leaves either the old or the new content: the text goes to `path`.new,
// which is flushed to disk, renamed over `path`, and then the folder is
// flushed. An existing file's permission bits carry over. The error is the
// system's description.
std::expected<void, std::string> replace_file(const Path& path, std::string_view text);

// The text without leading and trailing Unicode white space (UTF-8).
std::string_view trim(std::string_view text);

// ---------------------------------------------------------------------------
// Ban lists
// ---------------------------------------------------------------------------

// A persistent map from canonical IP address to the player name it was banned
// under, kept in step with a JSON file that may also be edited by hand.
// Order is by address: IPv4 before IPv6, each by its bytes.
class BanList {
 public:
  using Entries = std::map<IpAddress, std::string>;

  struct Removed {
    std::string name;
    std::expected<void, std::string> saved;
  };

  // A list that lives in memory only: saving succeeds without writing and
  // refreshing does nothing.
  BanList() = default;
  // A list kept in the file at `path`; empty until the first refresh.
  explicit BanList(Path path) : path_(std::move(path)) {}

  // Re-reads or clears the list when its file changed. The result, when
  // present, is a complete log line.
  std::optional<std::string> refresh();
  // Writes the whole list to its file; the error is the system's description.
  // The entries in memory stay as they are either way.
  std::expected<void, std::string> save();
  // Absent when the address was listed already (its name is kept and nothing
  // is written); otherwise the result of save.
  std::optional<std::expected<void, std::string>> insert(const IpAddress& ip, std::string name);
  // Absent when the address was not listed; otherwise the removed name and
  // the result of save.
  std::optional<Removed> remove(const IpAddress& ip);
  bool contains(const IpAddress& ip) const;
  // The entries in address order.
  const Entries& iter() const { return entries_; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::optional<Path>& path() const { return path_; }
  // The file text for the current entries.
  std::string text() const;

  // "{path}: no bans", logged at start when the first refresh says nothing.
  std::string no_bans_line() const;

 private:
  std::optional<Path> path_;
  std::optional<Stamp> stamp_;
  Entries entries_;
};

// ---------------------------------------------------------------------------
// Panel key
// ---------------------------------------------------------------------------

// The moderation panel's shared secret, kept only as its SHA-256 digest.
class PanelKey {
 public:
  static constexpr std::size_t min_length = 16;
  static constexpr std::size_t max_length = 256;

  // Reads the key file; the error is a complete sentence naming the path.
  static std::expected<PanelKey, std::string> read(const Path& path);
  // The key of a key file's text; the error does not name a path.
  static std::expected<PanelKey, std::string> from_text(std::string_view text);

  // Whether the presented key is this key; takes the same time however much
  // of a guess is right.
  bool matches(std::span<const std::uint8_t> presented) const;
  bool matches(std::string_view presented) const;

 private:
  explicit PanelKey(const std::array<std::uint8_t, 32>& digest) : digest_(digest) {}
  std::array<std::uint8_t, 32> digest_;
};

}  // namespace tarvo2::moderation
