// The word filter for nicknames and chat.
//
// Listed words and checked texts are both reduced to a canonical string of
// lowercase letters (ASCII case folded, look-alike characters mapped to
// letters, everything else dropped, runs of one letter collapsed); a text
// holds a word when the word occurs anywhere in the text's canonical form.
// The host follows badwords.txt and hands the core a fresh list on change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2::core::words {

// The canonical form of a text.
std::string normalize(std::string_view text);

// The canonical words of a word file's text, in file order: one per line
// that is neither blank nor a '#' comment, words shorter than two letters
// left out. Duplicates are kept.
std::vector<std::string> words(std::string_view text);

class WordList {
 public:
  // An empty list: it filters nothing.
  WordList() = default;
  // The list of a word file's text.
  static WordList from_text(std::string_view text);

  // Whether the text holds a listed word.
  bool holds_word(std::string_view text) const;

  // The distinct canonical words, sorted.
  const std::vector<std::string>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::string> entries_;
};

}  // namespace tarvo2::core::words
