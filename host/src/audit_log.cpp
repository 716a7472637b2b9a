/*
 * Writes and reads the moderation trail, one JSON object per line. audit_line builds a line by
 * hand from quoted members; read_audit_line reads back only the string members. An AuditLog built
 * with a path reads the tail of the existing file and keeps the last audit_shown parsed records in
 * a deque. append adds the record to that deque under the mutex before touching the file, then
 * appends the line and syncs it; recent hands the deque back newest first.
 */
#include "audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "json.hpp"
#include "system_error.hpp"

namespace tarvo2::host::moderation {

namespace {

// How much of the end of an existing trail is read at start for the page.
constexpr off_t tail_bytes = 256 * 1024;

// Writes one "name": "value" pair and puts a comma and space before every pair except the object's
// opening one, which callers mark with first = true.
void member(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  if (!first) out += ", ";
  text::json::quote_into(out, name);
  out += ": ";
  text::json::quote_into(out, value);
}

std::string tail(const Path& path) {
  // A missing or unreadable file gives an empty tail, so the log starts with no records.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  off_t end = ::lseek(fd, 0, SEEK_END);
  // Example: a 300 KiB file is read from 44 KiB in (300 − 256); a file of 256 KiB or less is read
  // whole.
  off_t start = end > tail_bytes ? end - tail_bytes : 0;
  // An empty file or a failed seek leaves the result empty.
  if (end > 0 && ::lseek(fd, start, SEEK_SET) == start) {
    out.resize(static_cast<std::size_t>(end - start));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error stops reading; what was read so far is kept.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    // A cut first line is not read.
    if (start > 0) {
      std::size_t nl = out.find('\n');
      // With no line feed in the part read, the whole text is one cut line and is dropped.
      out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string utc_time(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string audit_line(const AuditRecord& r) {
  std::string out = "{";
  member(out, "time", r.time, true);
  member(out, "moderator", r.moderator);
  member(out, "action", r.action);
  member(out, "reason", r.reason);
  // Each hit becomes an object with its players as an array of quoted names; no hits gives an
  // empty array.
  out += ", \"hits\": [";
  for (std::size_t i = 0; i < r.hits.size(); ++i) {
    const AuditHit& h = r.hits[i];
    if (i > 0) out += ", ";
    out += '{';
    member(out, "address", h.address, true);
    member(out, "name", h.name);
    out += ", \"players\": [";
    for (std::size_t k = 0; k < h.players.size(); ++k) {
      if (k > 0) out += ", ";
      text::json::quote_into(out, h.players[k]);
    }
    out += "]}";
  }
  out += ']';
  member(out, "result", r.result);
  out += '}';
  return out;
}

std::optional<AuditRecord> read_audit_line(std::string_view line) {
  auto pairs = text::json::object(line);
  if (!pairs) return std::nullopt;
  AuditRecord r;
  for (auto& [name, value] : *pairs) {
    // Members that are not strings, hits among them, are skipped, so records read back have no
    // hits; unknown names are ignored and missing ones stay empty.
    if (!value.is_string()) continue;
    if (name == "time")
      r.time = std::move(value.text);
    else if (name == "moderator")
      r.moderator = std::move(value.text);
    else if (name == "action")
      r.action = std::move(value.text);
    else if (name == "reason")
      r.reason = std::move(value.text);
    else if (name == "result")
      r.result = std::move(value.text);
  }
  return r;
}

AuditLog::AuditLog(std::optional<Path> path) : path_(std::move(path)) {
  if (!path_) return;
  std::string text = tail(*path_);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The last line may lack a line feed; a count of npos makes substr take the rest of the text.
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start);
    // Lines that do not parse as a JSON object are passed over.
    if (auto r = read_audit_line(line)) {
      recent_.push_back(std::move(*r));
      // Keeps at most audit_shown records by dropping the oldest.
      if (recent_.size() > audit_shown) recent_.pop_front();
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

std::expected<void, std::string> AuditLog::append(const AuditRecord& record) {
  // Built before the lock is taken, so formatting does not hold it.
  std::string line = audit_line(record) + "\n";
  std::lock_guard lock(mutex_);
  // The record joins the shown list before any file work, so the page shows it even when the write
  // below fails.
  recent_.push_back(record);
  if (recent_.size() > audit_shown) recent_.pop_front();
  if (!path_) return {};
  // O_APPEND puts each write at the current end of the file; a new file is created readable and
  // writable by its owner only.
  int fd = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(tarvo2::text::errno_text(errno));
  std::size_t done = 0;
  std::expected<void, std::string> result;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(tarvo2::text::errno_text(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A sync error is reported only when the write itself succeeded, so the first failure is the one
  // returned.
  if (result && ::fdatasync(fd) != 0) result = std::unexpected(tarvo2::text::errno_text(errno));
  ::close(fd);
  return result;
}

std::vector<AuditRecord> AuditLog::recent() const {
  std::lock_guard lock(mutex_);
  // Iterating in reverse turns the oldest-first deque into newest first.
  return std::vector<AuditRecord>(recent_.rbegin(), recent_.rend());
}

}  // namespace tarvo2::host::moderation
