// The named moderators of moderators.json: each name with the Argon2id hash
// of its key (libsodium's crypto_pwhash_str), never the key itself. The file
// is written by `--add-moderator` and `--remove-moderator` and followed by
// the running panel: a change is seen at the next sign-in, and a removed
// moderator's sessions end at their next request.
//
// File format: one JSON object whose member names are the moderator names and
// whose values are the hash strings ("$argon2id$v=19$m=...").
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "panel_key.hpp"
#include "server_files.hpp"

namespace tarvo2::host::moderation {

// The name under which the key of moderation-key.txt acts.
inline constexpr std::string_view admin_name = "admin";
inline constexpr std::size_t max_moderator_name = 32;

// Argon2id cost of a moderator's key: two passes over 19 MiB, the figure
// commonly recommended for interactive sign-in. A verification takes tens of
// milliseconds by design.
inline constexpr unsigned long long key_hash_passes = 2;
inline constexpr std::size_t key_hash_memory = 19u << 20;

// Name → hash, in name order.
using ModeratorHashes = std::map<std::string, std::string>;

// A name may hold 1 to 32 letters, digits, '-', '_' and '.', and is not
// "admin".
bool valid_moderator_name(std::string_view name);

// Reads moderators.json: absent file → empty. The error is a sentence naming
// the path.
std::expected<ModeratorHashes, std::string> read_moderators(const Path& path);
// The file's text for `hashes`: `{}` and a line feed when empty, else one
// "name": "hash" member per line.
std::string moderators_text(const ModeratorHashes& hashes);

// A new random key: 40 characters of letters, digits, '-' and '_' (about
// 238 bits), valid in moderation-key.txt and in a URL query unescaped.
std::expected<std::string, std::string> new_key();
// The Argon2id hash string of a key.
std::expected<std::string, std::string> hash_key(std::string_view key);
bool key_matches_hash(std::string_view key, const std::string& hash);

// `--add-moderator NAME`: stores the hash of a new key under `name` in the
// file and returns the key, which is shown once and kept nowhere. Fails when
// the name is invalid or taken, or the file cannot be read or written.
std::expected<std::string, std::string> add_moderator(const Path& path, std::string_view name);
// `--remove-moderator NAME`: fails when the name is not listed or the file
// cannot be read or written.
std::expected<void, std::string> remove_moderator(const Path& path, std::string_view name);

// What `--add-moderator NAME` and `--remove-moderator NAME` print, ending
// with a line feed: on success (for standard output) the outcome and, when
// adding, the new key on a line of its own; on failure (for standard error)
// the reason.
struct ModeratorCommand {
  bool ok = false;
  std::string text;
};
ModeratorCommand moderator_command(bool add, std::optional<std::string_view> name, const Path& file);

// The moderators as the panel sees them: the key of moderation-key.txt (as
// "admin") and the hashes of moderators.json, re-read when the file's stamp
// changes. Thread-safe. Argon2id verifications run on the caller's thread,
// at most `max_verifying` at once.
class Moderators {
 public:
  static constexpr std::ptrdiff_t max_verifying = 2;

  // Without a file path only the admin key (if any) signs in.
  Moderators(std::optional<PanelKey> admin, std::optional<Path> file);

  struct Busy {};
  // The name of the moderator whose key this is; absent for no one; Busy
  // when every verification place stayed taken for `wait`.
  std::expected<std::optional<std::string>, Busy> identify(std::string_view key, std::chrono::milliseconds wait);
  // Whether `key` is the admin key: a digest compare, never a hash
  // derivation, so any thread may ask at any rate.
  bool admin_key(std::string_view key) const { return admin_ && admin_->matches(key); }
  // Whether a name may still act: admin while its key is in force, any other
  // while moderators.json lists it.
  bool listed(const std::string& name);
  // Whether anyone at all can sign in: the admin key or a listed moderator.
  bool any();

 private:
  // Re-reads the file when its stamp changed; a broken file keeps the last
  // list. Caller holds mutex_.
  void refresh();

  std::optional<PanelKey> admin_;
  std::optional<Path> file_;
  std::mutex mutex_;
  std::optional<Stamp> stamp_;
  ModeratorHashes hashes_;
  std::counting_semaphore<max_verifying> verifying_{max_verifying};
};

}  // namespace tarvo2::host::moderation
