// The word filter for nicknames and chat.
//
// Listed words and checked texts are both reduced to a canonical string of
// lowercase letters (ASCII case folded, look-alike characters mapped to
// letters, everything else dropped, runs of one letter collapsed); a text
// holds a word when the word occurs anywhere in the text's canonical form.
// The list lives in badwords.txt and follows edits to that file by itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "moderation.hpp"

namespace tarvo2::words {

// The canonical form of a text.
std::string normalize(std::string_view text);

// The canonical words of a word file's text, in file order: one per line
// that is neither blank nor a '#' comment, words shorter than two letters
// left out. Duplicates are kept.
std::vector<std::string> words(std::string_view text);

class WordList {
 public:
  // An empty list without a file: it never changes.
  WordList() = default;
  // An empty list that follows the file at `path` from the first refresh on.
  explicit WordList(std::filesystem::path path) : path_(std::move(path)) {}
  // The server's list: badwords.txt as server_file finds it.
  static WordList server();

  // Re-reads the file when its stamp changed; a removed file empties the
  // list. Costs one metadata query when nothing changed.
  void refresh();
  // Refreshes, then tells whether the text holds a listed word.
  bool holds_word(std::string_view text);

  // The distinct canonical words, sorted.
  const std::vector<std::string>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // The start-up log line for the list as it is now.
  std::string startup_line() const;

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<moderation::Stamp> stamp_;
  std::vector<std::string> entries_;
};

}  // namespace tarvo2::words
