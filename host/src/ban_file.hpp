// A ban list kept in step with its JSON file, which may also be edited by
// hand: re-read or cleared when the file's stamp changes, written back (by
// one rename) when the server changes it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "address.hpp"
#include "ban_list.hpp"
#include "server_files.hpp"

namespace tarvo2::host::moderation {

class BanFile {
 public:
  struct Removed {
    std::string name;
    std::expected<void, std::string> saved;
  };

  // A list that lives in memory only: saving succeeds without writing and
  // refreshing does nothing.
  BanFile() = default;
  // A list kept in the file at `path`; empty until the first refresh.
  explicit BanFile(Path path) : path_(std::move(path)) {}

  // Re-reads or clears the list when its file changed. The result, when
  // present, is a complete log line.
  std::optional<std::string> refresh();
  // Writes the whole list to its file; the error is the system's description.
  // The entries in memory stay as they are either way.
  std::expected<void, std::string> save();
  // Puts a list changed elsewhere in place, then saves it.
  std::expected<void, std::string> replace(core::moderation::BanList list);
  // Absent when the address was listed already (its name is kept and nothing
  // is written); otherwise the result of save.
  std::optional<std::expected<void, std::string>> insert(const protocol::IpAddress& ip, std::string name);
  // Absent when the address was not listed; otherwise the removed name and
  // the result of save.
  std::optional<Removed> remove(const protocol::IpAddress& ip);

  const core::moderation::BanList& list() const { return list_; }
  bool contains(const protocol::IpAddress& ip) const { return list_.contains(ip); }
  const core::moderation::BanList::Entries& iter() const { return list_.iter(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  std::string text() const { return list_.text(); }
  const std::optional<Path>& path() const { return path_; }

  // "{path}: no bans", logged at start when the first refresh says nothing.
  std::string no_bans_line() const;

 private:
  std::optional<Path> path_;
  std::optional<Stamp> stamp_;
  core::moderation::BanList list_;
};

}  // namespace tarvo2::host::moderation
