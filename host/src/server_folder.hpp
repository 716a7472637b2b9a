// The watched files of the server folder, kept in step with the core: the
// word list and the two ban lists are looked at once a second (one metadata
// query each when nothing changed) and handed to the core when they change.
// The panel's actions write the ban lists back through it (panel_answers).
#pragma once

#include <cstdint>
#include <optional>

#include "ban_file.hpp"
#include "core.hpp"
#include "word_file.hpp"

namespace tarvo2::host {

// Whole seconds between two looks at the watched files.
inline constexpr std::int64_t watch_interval_s = 1;

class ServerFolder {
 public:
  ServerFolder(words::WordFile words, moderation::BanFile shadowbans, moderation::BanFile ip_bans, core::LogSink log);
  // The server's own: badwords.txt as server_file finds it, and the ban
  // lists in the server folder.
  static ServerFolder server(core::LogSink log);

  // The first reads, each with its start-up line; hands the lists to the
  // core.
  void start(core::ServerCore& core);
  // Looks at the files once `now` is a whole second or more past the last
  // look (or when there was none yet).
  void watch(core::ServerCore& core, core::Instant now);
  // When watch next looks at the files.
  core::Instant next_watch() const;
  // Looks at both ban lists now and logs what they report; an IP-ban list
  // that reports is followed by closing the connections it covers.
  void refresh_bans(core::ServerCore& core, core::Instant now);

  const words::WordFile& words() const { return words_; }
  moderation::BanFile& shadowbans() { return shadowbans_; }
  moderation::BanFile& ip_bans() { return ip_bans_; }
  std::optional<core::Instant> watched_at() const { return watched_at_; }

 private:
  words::WordFile words_;
  moderation::BanFile shadowbans_;
  moderation::BanFile ip_bans_;
  core::LogSink log_;
  std::optional<core::Instant> watched_at_;
};

}  // namespace tarvo2::host
