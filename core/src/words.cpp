/*
 * Folds text to a string of lowercase letters, mapping look-alike digits and symbols to letters,
 * dropping everything else and collapsing repeats. It reads a word list of one entry per line and
 * checks whether any listed word occurs in a folded text. The list and the text go through the
 * same normalize(), so spelling tricks on either side fold alike.
 */
#include "words.hpp"

#include <algorithm>
#include <array>

#include "utf8.hpp"

namespace tarvo2::core::words {

namespace {

// Each byte's letter after case folding and look-alike mapping, or 0 when the
// byte is dropped. Bytes of multi-byte UTF-8 characters are all dropped, so
// working byte by byte drops every non-ASCII character.
constexpr std::array<char, 256> letter_table = [] {
  // Zero-initialized, so every byte not set below is dropped.
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  // These run after the letter loops, so 'l' and 'L' end up as 'i', not 'l'.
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

// Only the last kept letter is compared, so repeats collapse even across dropped bytes. For
// example, "Hello" gives h, e, i, i, o and becomes "heio", and "a a" becomes "a".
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

// A '\r' is stripped only before a '\n'. Blank lines and lines starting with '#' are skipped, and
// entries shorter than two letters after folding are dropped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = tarvo2::text::trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    std::string word = normalize(line);
    if (word.size() >= 2) out.push_back(std::move(word));
  }
  return out;
}

WordList WordList::from_text(std::string_view text) {
  WordList list;
  list.entries_ = words(text);
  std::sort(list.entries_.begin(), list.entries_.end());
  // Sorting then unique removes lines that fold to the same word, such as ones differing only by
  // case.
  list.entries_.erase(std::unique(list.entries_.begin(), list.entries_.end()), list.entries_.end());
  return list;
}

// Linear scan with a substring search per entry: any entry inside the folded text matches.
bool WordList::holds_word(std::string_view text) const {
  if (entries_.empty()) return false;
  std::string canonical = normalize(text);
  for (const auto& word : entries_)
    if (canonical.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace tarvo2::core::words
