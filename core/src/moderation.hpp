// What moderation holds in memory: the word list, the two ban lists (both
// snapshots of the host's files, edited by the panel's actions) and the
// ring of the latest chat lines passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ban_edit.hpp"
#include "ban_list.hpp"
#include "limits.hpp"
#include "panel_records.hpp"
#include "words.hpp"

namespace tarvo2::core {

class Moderation {
 public:
  void set_words(words::WordList list) { words_ = std::move(list); }
  void set_bans(moderation::BanKind which, moderation::BanList list) { this->list(which) = std::move(list); }
  const words::WordList& words() const { return words_; }
  const moderation::BanList& shadowbans() const { return shadowbans_; }
  const moderation::BanList& ip_bans() const { return ip_bans_; }
  moderation::BanList& list(moderation::BanKind which) {
    return which == moderation::BanKind::ip_bans ? ip_bans_ : shadowbans_;
  }
  const moderation::BanList& list(moderation::BanKind which) const {
    return which == moderation::BanKind::ip_bans ? ip_bans_ : shadowbans_;
  }
  // Records a chat line passed on, for the moderation view.
  void remember_chat(std::uint32_t game, std::uint64_t user, const std::string& name, const std::string& text,
                     bool shadowbanned, Instant now);
  // The chat ring into `view`, newest first, counted on the players
  // (`position`: user id to the player's place in the view).
  void chat_into(panel::View& view, const std::unordered_map<std::uint64_t, std::size_t>& position, Instant now) const;

 private:
  words::WordList words_;
  moderation::BanList shadowbans_, ip_bans_;
  // The latest chat lines in a ring of at most `chat_memory`, kept in memory
  // only; `said_next_` is where the next line goes once the ring is full.
  struct SaidLine {
    Instant at{};
    std::uint32_t game = 0;
    std::uint64_t user = 0;
    std::string name, text;
    bool shadowbanned = false;
  };
  static constexpr std::size_t chat_memory = 200;
  std::vector<SaidLine> said_;
  std::size_t said_next_ = 0;
};

}  // namespace tarvo2::core
