// The server folder's files: where they live (server_file, folder), the one
// setting of server-config.json (panel_port), file stamps for noticing
// edits, and whole-file reads and crash-safe writes.
//
// Nothing here stops the server: every file problem becomes an absent
// result or a sentence for the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "slots.hpp"

namespace tarvo2::host::moderation {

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

// How long a moderator's panel session lives without a request, from the
// "moderation_session_idle_minutes" of server-config.json (a number, or a
// string of digits, from 1 to max_session_idle_minutes): absent when the file
// or the key is missing, or an error sentence for the log.
inline constexpr std::uint64_t max_session_idle_minutes = 7 * 24 * 60;
std::expected<std::optional<std::uint32_t>, std::string> session_idle_minutes(const Path& settings);

// Where the metrics listener listens, from server-config.json: the port of
// "metrics_port" (read as moderation_panel_port is) on the IP address of
// "metrics_address", 127.0.0.1 when that is absent. Absent when the file is
// missing or names no metrics_port; otherwise an error sentence for the log.
std::expected<std::optional<protocol::SocketAddress>, std::string> metrics_listener(const Path& settings);

// The subnet cap of server-config.json: "connections_per_subnet" (1 to
// 512) and "subnet_cap_from" (0 to 512 connections), each read as
// moderation_panel_port is. A missing file or key keeps the default; a
// value out of range keeps it too, and names itself in `problems`.
struct ConnectionSettings {
  core::SubnetCap subnet_cap;
  std::vector<std::string> problems;  // sentences for the log
};
ConnectionSettings connection_settings(const Path& settings);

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

// ---------------------------------------------------------------------------
// File helpers shared by the watched files
// ---------------------------------------------------------------------------

// Files larger than this are refused as unreadable rather than read into
// memory.
inline constexpr std::uint64_t max_file_size = 64ull << 20;

// Reads a whole file that must be valid UTF-8. Absent when the file does not
// exist; the error is the system's description of the failure.
std::expected<std::optional<std::string>, std::string> read_text(const Path& path);
// The same for a file that must exist: a missing one is a failure too.
std::expected<std::string, std::string> read_existing_text(const Path& path);

// Writes `text` to `path` (created with mode 0644 or truncated) and flushes
// it to disk before returning. The error is the system's description.
std::expected<void, std::string> write_synced(const Path& path, std::string_view text);

// Replaces `path` by a file holding `text` such that a crash at any moment
// leaves either the old or the new content: the text goes to `path`.new,
// which is flushed to disk, renamed over `path`, and then the folder is
// flushed. An existing file's permission bits carry over. The error is the
// system's description.
std::expected<void, std::string> replace_file(const Path& path, std::string_view text);

}  // namespace tarvo2::host::moderation
