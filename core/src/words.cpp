#include "words.hpp"

#include <algorithm>
#include <array>

namespace tarvo2::words {

namespace {

constexpr std::string_view no_words_tail = ": no words, so nicknames and chat are not filtered until it has some";

// Each byte's letter after case folding and look-alike mapping, or 0 when the
// byte is dropped. Bytes of multi-byte UTF-8 characters are all dropped, so
// working byte by byte drops every non-ASCII character.
constexpr std::array<char, 256> letter_table = [] {
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  for (unsigned char c : {'!', '1', 'l', 'L', '|'}) t[c] = 'i';
  for (unsigned char c : {'$', '5'}) t[c] = 's';
  t['0'] = 'o';
  t['3'] = 'e';
  t['4'] = 'a';
  t['@'] = 'a';
  t['6'] = 'g';
  t['9'] = 'g';
  t['7'] = 't';
  t['8'] = 'b';
  return t;
}();

}  // namespace

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    char letter = letter_table[static_cast<unsigned char>(ch)];
    if (letter == 0) continue;
    if (!out.empty() && out.back() == letter) continue;
    out.push_back(letter);
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = moderation::trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::string word = normalize(line);
    if (word.size() >= 2) out.push_back(std::move(word));
  }
  return out;
}

WordList WordList::server() { return WordList(moderation::server_file("badwords.txt")); }

void WordList::refresh() {
  if (!path_) return;
  auto now = moderation::stamp(*path_);
  if (!now) {
    if (!stamp_) return;
    stamp_.reset();
  } else {
    if (stamp_ && *stamp_ == *now) return;
    stamp_ = now;
  }
  auto content = moderation::read_text(*path_);
  if (!content) {
    entries_.clear();
    return;
  }
  entries_ = words(*content);
  std::sort(entries_.begin(), entries_.end());
  entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
}

bool WordList::holds_word(std::string_view text) {
  refresh();
  if (entries_.empty()) return false;
  std::string canonical = normalize(text);
  for (const auto& word : entries_)
    if (canonical.find(word) != std::string::npos) return true;
  return false;
}

std::string WordList::startup_line() const {
  std::string line = "word list ";
  if (path_) line += path_->string();
  if (entries_.empty()) return line += no_words_tail;
  return line + ": " + std::to_string(entries_.size()) + " words";
}

}  // namespace tarvo2::words
