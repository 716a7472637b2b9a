/*
 * Keeps a WordList in step with one file: refresh compares the file's stamp with the last one seen
 * and re-reads only on a change, and startup_line reports the list.
 */
#include "word_file.hpp"

#include "server_file_names.hpp"

namespace tarvo2::host::words {

namespace {

constexpr std::string_view no_words_tail = ": no words, so nicknames and chat are not filtered until it has some";

}  // namespace

WordFile WordFile::server() { return WordFile(moderation::server_file(text::server_file_names::word_list)); }

bool WordFile::refresh() {
  if (!path_) return false;
  auto now = moderation::stamp(*path_);
  // No stamp means the file is gone or unreadable; this counts as a change only once, while an
  // earlier stamp is still held.
  if (!now) {
    if (!stamp_) return false;
    stamp_.reset();
  } else {
    if (stamp_ && *stamp_ == *now) return false;
    stamp_ = now;
  }
  auto content = moderation::read_text(*path_);
  // Any read that yields no text leaves an empty list.
  list_ = content && *content ? core::words::WordList::from_text(**content) : core::words::WordList();
  return true;
}

std::string WordFile::startup_line() const {
  std::string line = "word list ";
  if (path_) line += path_->string();
  if (list_.empty()) return line += no_words_tail;
  return line + ": " + std::to_string(list_.size()) + " words";
}

}  // namespace tarvo2::host::words
