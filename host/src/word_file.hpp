// badwords.txt, followed: the word list re-read whenever the file's stamp
// changes, emptied when the file goes or cannot be read.
#pragma once

#include <optional>

#include "server_files.hpp"
#include "words.hpp"

namespace tarvo2::host::words {

class WordFile {
 public:
  // An empty list without a file: it never changes.
  WordFile() = default;
  // An empty list that follows the file at `path` from the first refresh on.
  explicit WordFile(moderation::Path path) : path_(std::move(path)) {}
  // The server's list: badwords.txt as server_file finds it.
  static WordFile server();

  // Re-reads the file when its stamp changed; a removed file empties the
  // list. Costs one metadata query when nothing changed. True when the list
  // was read or emptied.
  bool refresh();

  const core::words::WordList& list() const { return list_; }
  const std::optional<moderation::Path>& path() const { return path_; }

  // The start-up log line for the list as it is now.
  std::string startup_line() const;

 private:
  std::optional<moderation::Path> path_;
  std::optional<moderation::Stamp> stamp_;
  core::words::WordList list_;
};

}  // namespace tarvo2::host::words
