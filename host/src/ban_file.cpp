/*
 * Keeps a BanList in step with its file. refresh compares the file's stamp with the one last seen:
 * it re-reads on a change, clears the list when the file is gone, and returns a log line only when
 * there is something to say. The changing methods alter the list in memory first and then save,
 * which replaces the file and records its new stamp.
 */
#include "ban_file.hpp"

#include <utility>

namespace tarvo2::host::moderation {

namespace {

// The fixed texts of the list's log lines.
namespace says {
constexpr std::string_view bans_lifted = " is gone: its bans are lifted";
// bad_list_1 and bad_list_2 enclose the number of bans kept in memory.
constexpr std::string_view bad_list_1 = " does not read as a JSON object of \"address\": \"name\" pairs: the ";
constexpr std::string_view bad_list_2 = " bans in force stay";
constexpr std::string_view bans = " bans";
// skipped_1 and skipped_2 enclose the number of entries passed over.
constexpr std::string_view skipped_1 = " (";
constexpr std::string_view skipped_2 = " of its entries name no IP address and are passed over)";
constexpr std::string_view no_bans = ": no bans";
}  // namespace says

}  // namespace

std::optional<std::string> BanFile::refresh() {
  // A memory-only list has no file to check.
  if (!path_) return std::nullopt;
  const std::string path = path_->string();
  auto now = stamp(*path_);
  if (!now) {
    // No file now and none seen before: nothing changed.
    if (!stamp_) return std::nullopt;
    stamp_.reset();
    // The stamp is cleared all the same, so a file that reappears is read; an already empty list
    // has nothing to lift.
    if (list_.empty()) return std::nullopt;
    list_ = core::moderation::BanList();
    return path + std::string(says::bans_lifted);
  }
  if (stamp_ && *stamp_ == *now) return std::nullopt;
  // Kept before reading, so that a broken file is reported once per change.
  stamp_ = now;
  auto content = read_text(*path_);
  std::optional<core::moderation::BanList::Parsed> parsed;
  // A failed read, or one that gives no text, is handled like a file that does not parse.
  if (content && *content) parsed = core::moderation::BanList::parse(**content);
  if (!parsed) {
    // The old list stays in force and its size is reported.
    return path + std::string(says::bad_list_1) + std::to_string(list_.size()) + std::string(says::bad_list_2);
  }
  list_ = std::move(parsed->list);
  // Example: 4 bans and 1 skipped entry give "{path}: 4 bans (1 of its entries name no IP address
  // and are passed over)".
  std::string line = path + ": " + std::to_string(list_.size()) + std::string(says::bans);
  if (parsed->skipped > 0)
    line += std::string(says::skipped_1) + std::to_string(parsed->skipped) + std::string(says::skipped_2);
  return line;
}

std::expected<void, std::string> BanFile::save() {
  if (!path_) return {};
  auto replaced = replace_file(*path_, list_.text());
  // On failure the stamp is left as it was.
  if (!replaced) return replaced;
  // Our own write is not an outside edit.
  stamp_ = stamp(*path_);
  return {};
}

std::expected<void, std::string> BanFile::replace(core::moderation::BanList list) {
  list_ = std::move(list);
  return save();
}

std::optional<std::expected<void, std::string>> BanFile::insert(const protocol::IpAddress& ip, std::string name) {
  // BanList::insert refusing means the address was listed already, so nothing is saved.
  if (!list_.insert(ip, std::move(name))) return std::nullopt;
  return save();
}

std::optional<BanFile::Removed> BanFile::remove(const protocol::IpAddress& ip) {
  std::optional<std::string> name = list_.remove(ip);
  if (!name) return std::nullopt;
  // The removed name is returned even when saving fails, since the removal in memory stands.
  return Removed{std::move(*name), save()};
}

std::string BanFile::no_bans_line() const {
  // Without a path the line is just ": no bans".
  return (path_ ? path_->string() : std::string()) + std::string(says::no_bans);
}

}  // namespace tarvo2::host::moderation
