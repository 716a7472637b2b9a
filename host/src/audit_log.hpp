// moderation-log.jsonl: the trail of every moderation action, one JSON object
// per line, appended and flushed to disk before the moderator is answered.
// The panel shows the last entries; the ban files keep their own format and
// know nothing of it.
//
// A line: {"time": "2026-01-31T12:00:00Z", "moderator": "ana", "action":
// "ip-ban", "reason": "...", "hits": [{"address": "192.0.2.7", "name": "Bo",
// "players": ["Bo", "Cy"]}], "result": "..."} (on one line), where each hit
// is one address the action named, the name it was ticked under, and every
// player signed in on that address when the action was carried out.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server_files.hpp"

namespace tarvo2::host::moderation {

inline constexpr std::size_t audit_shown = 50;

struct AuditHit {
  std::string address;
  std::string name;
  std::vector<std::string> players;
  friend bool operator==(const AuditHit&, const AuditHit&) = default;
};

struct AuditRecord {
  std::string time;  // UTC, whole seconds, ISO 8601
  std::string moderator;
  std::string action;
  std::string reason;
  std::vector<AuditHit> hits;
  std::string result;
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// "YYYY-MM-DDTHH:MM:SSZ" of a wall-clock instant.
std::string utc_time(std::chrono::system_clock::time_point at);
// The record's line, without the line feed.
std::string audit_line(const AuditRecord& record);
// The shown fields of a line (hits are not read back); absent when the line
// is not a JSON object.
std::optional<AuditRecord> read_audit_line(std::string_view line);

// The trail file and its last audit_shown records. Thread-safe.
class AuditLog {
 public:
  // Without a path records are kept in memory only. With one, the last
  // records of an existing file are read at once.
  explicit AuditLog(std::optional<Path> path = std::nullopt);

  // Appends the record's line and flushes it to disk; the error is the
  // system's description. The record is shown on the page either way.
  std::expected<void, std::string> append(const AuditRecord& record);
  // The last records, newest first.
  std::vector<AuditRecord> recent() const;
  const std::optional<Path>& path() const { return path_; }

 private:
  std::optional<Path> path_;
  mutable std::mutex mutex_;
  std::deque<AuditRecord> recent_;  // oldest first
};

}  // namespace tarvo2::host::moderation
