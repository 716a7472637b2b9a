/*
 * Keeps the word list and the two ban lists in step with the core: start reads each once and hands
 * it over, and watch, at most once per watch_interval_s, refreshes the ban lists and then the
 * words, passing on only what changed. watched_at_ records the last look and drives both watch and
 * next_watch.
 */
#include "server_folder.hpp"

#include <utility>

#include "server_file_names.hpp"

namespace tarvo2::host {

ServerFolder::ServerFolder(words::WordFile words, moderation::BanFile shadowbans, moderation::BanFile ip_bans,
                           core::LogSink log)
    : words_(std::move(words)), shadowbans_(std::move(shadowbans)), ip_bans_(std::move(ip_bans)), log_(std::move(log)) {
  // An empty sink becomes a no-op, so log_ needs no check before each call.
  if (!log_) log_ = [](std::string_view) {};
}

ServerFolder ServerFolder::server(core::LogSink log) {
  const moderation::Path folder = moderation::folder();
  namespace names = text::server_file_names;
  return ServerFolder(words::WordFile::server(), moderation::BanFile(folder / names::chat_shadowbans),
                      moderation::BanFile(folder / names::ip_bans), std::move(log));
}

void ServerFolder::start(core::ServerCore& core) {
  words_.refresh();
  log_(words_.startup_line());
  core.set_words(words_.list());
  // Start-up logs one line per ban list: the refresh's report, or the list's no_bans_line when it
  // has none.
  for (moderation::BanFile* file : {&shadowbans_, &ip_bans_}) log_(file->refresh().value_or(file->no_bans_line()));
  core.set_bans(core::moderation::BanKind::chat_shadowbans, shadowbans_.list());
  core.set_bans(core::moderation::BanKind::ip_bans, ip_bans_.list());
}

void ServerFolder::watch(core::ServerCore& core, core::Instant now) {
  // Before the first look watched_at_ is empty, so the first call always looks.
  if (watched_at_ && core::whole_seconds(*watched_at_, now) < watch_interval_s) return;
  refresh_bans(core, now);
  if (words_.refresh()) core.set_words(words_.list());
}

core::Instant ServerFolder::next_watch() const {
  // Instant::min means no look yet, so the deadline has already passed.
  return watched_at_ ? *watched_at_ + std::chrono::seconds(watch_interval_s) : core::Instant::min();
}

void ServerFolder::refresh_bans(core::ServerCore& core, core::Instant now) {
  watched_at_ = now;
  if (std::optional<std::string> line = shadowbans_.refresh()) {
    log_(*line);
    core.set_bans(core::moderation::BanKind::chat_shadowbans, shadowbans_.list());
  }
  if (std::optional<std::string> line = ip_bans_.refresh()) {
    log_(*line);
    core.set_bans(core::moderation::BanKind::ip_bans, ip_bans_.list());
    // Closing follows set_bans so the core closes against the new list.
    core.close_banned(now);
  }
}

}  // namespace tarvo2::host
