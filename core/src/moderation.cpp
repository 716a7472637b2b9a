#include "moderation.hpp"

namespace tarvo2::core {

void Moderation::remember_chat(std::uint32_t game, std::uint64_t user, const std::string& name, const std::string& text,
                               bool shadowbanned, Instant now) {
  // Once the ring is full each line takes the oldest line's place, reusing
  // its strings' storage.
  if (said_.size() < chat_memory) {
    said_.push_back(SaidLine{now, game, user, name, text, shadowbanned});
    return;
  }
  SaidLine& slot = said_[said_next_];
  slot.at = now;
  slot.game = game;
  slot.user = user;
  slot.name.assign(name);
  slot.text.assign(text);
  slot.shadowbanned = shadowbanned;
  said_next_ = (said_next_ + 1) % chat_memory;
}

void Moderation::chat_into(panel::View& view, const std::unordered_map<std::uint64_t, std::size_t>& position,
                           Instant now) const {
  // The newest line sits just before `said_next_` once the ring has
  // wrapped, and last before that.
  view.chat.reserve(said_.size());
  for (std::size_t k = 0; k < said_.size(); ++k) {
    const std::size_t newest = said_.size() < chat_memory ? said_.size() : said_next_ + chat_memory;
    const SaidLine& line = said_[(newest - 1 - k) % chat_memory];
    if (auto it = position.find(line.user); it != position.end()) {
      panel::Player& p = view.players[it->second];
      if (p.chat_lines++ == 0) p.newest_chat = view.chat.size();
    }
    view.chat.push_back(panel::ChatLine{now - line.at, line.game, line.name, line.text, line.shadowbanned});
  }
}

}  // namespace tarvo2::core
