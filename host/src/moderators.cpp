/*
 * Keeps the moderators file, a JSON map from name to Argon2id hash, and checks keys against it.
 * add_moderator and remove_moderator read the whole file, change the map and write it back through
 * replace_file, and moderator_command wraps them as command-line output. A Moderators object
 * caches the map under its mutex and re-reads it only when the file's stamp changes. identify
 * copies the cached map and verifies keys outside the lock, with at most max_verifying
 * verifications running at once under the semaphore.
 */
#include "moderators.hpp"

#include <sodium.h>

#include <vector>

#include "json.hpp"

namespace tarvo2::host::moderation {

namespace {

namespace says {
// The messages start or end with a space because they are joined after a path or name, or before
// an error text.
constexpr std::string_view could_not_be_read = " could not be read: ";
constexpr std::string_view not_an_object = " does not read as a JSON object of \"name\": \"hash\" pairs";
constexpr std::string_view could_not_be_written = " could not be written: ";
constexpr std::string_view bad_name = "a moderator name holds 1 to 32 letters, digits, -, _ and ., and is not admin";
constexpr std::string_view taken = " is a moderator already";
constexpr std::string_view not_listed = " is not a moderator";
constexpr std::string_view random_failed = "the system's random source failed";
constexpr std::string_view hash_failed = "the key could not be hashed (out of memory)";
}  // namespace says

// 64 symbols, so each uniform draw gives 6 bits, and every symbol is safe both in the key file and
// in a URL query.
constexpr std::string_view key_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t key_length = 40;

// A static local is initialised once even across threads, so sodium_init runs a single time; its
// result is not checked.
void sodium_ready() {
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

bool valid_moderator_name(std::string_view name) {
  // "admin" is reserved for the key of moderation-key.txt, so listed() and identify() can tell the
  // two apart.
  if (name.empty() || name.size() > max_moderator_name || name == admin_name) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<ModeratorHashes, std::string> read_moderators(const Path& path) {
  auto content = read_text(path);
  if (!content) return std::unexpected(path.string() + std::string(says::could_not_be_read) + content.error());
  ModeratorHashes out;
  // An empty optional means the file is absent, which gives an empty list and no error.
  if (!*content) return out;
  auto pairs = text::json::object(**content);
  if (!pairs) return std::unexpected(path.string() + std::string(says::not_an_object));
  for (auto& [name, value] : *pairs) {
    // Entries that are not a valid name with a hash string are passed over.
    if (!valid_moderator_name(name) || !value.is_string()) continue;
    // Only valid names with string values are kept, so a hand-edited bad entry is skipped without
    // failing the whole read.
    out[name] = std::move(value.text);
  }
  return out;
}

std::string moderators_text(const ModeratorHashes& hashes) {
  if (hashes.empty()) return "{}\n";
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto& [name, hash] : hashes) {
    out += "  ";
    text::json::quote_into(out, name);
    out += ": ";
    text::json::quote_into(out, hash);
    // Puts a comma after every member except the last: with two members the first line ends ",\n"
    // and the second "\n".
    out += ++i < hashes.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

std::expected<std::string, std::string> new_key() {
  sodium_ready();
  std::string key;
  key.reserve(key_length);
  for (std::size_t i = 0; i < key_length; ++i) {
    // randombytes_uniform(64) returns 0 to 63 without modulo bias, so every symbol is equally
    // likely.
    key += key_alphabet[randombytes_uniform(static_cast<std::uint32_t>(key_alphabet.size()))];
  }
  if (key.size() != key_length) return std::unexpected(std::string(says::random_failed));
  return key;
}

std::expected<std::string, std::string> hash_key(std::string_view key) {
  sodium_ready();
  // The buffer has libsodium's fixed size for hash strings, and the result is NUL-terminated
  // inside it, so the string is cut at that NUL.
  std::vector<char> out(crypto_pwhash_STRBYTES);
  if (crypto_pwhash_str_alg(out.data(), key.data(), key.size(), key_hash_passes, key_hash_memory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(std::string(says::hash_failed));
  }
  return std::string(out.data());
}

bool key_matches_hash(std::string_view key, const std::string& hash) {
  sodium_ready();
  // Only Argon2id hashes count; anything else in the file signs no one in.
  if (!hash.starts_with("$argon2id$")) return false;
  return crypto_pwhash_str_verify(hash.c_str(), key.data(), key.size()) == 0;
}

std::expected<std::string, std::string> add_moderator(const Path& path, std::string_view name) {
  if (!valid_moderator_name(name)) return std::unexpected(std::string(says::bad_name));
  auto hashes = read_moderators(path);
  if (!hashes) return std::unexpected(hashes.error());
  // The name is checked before the key is made, so a taken name costs no Argon2id derivation.
  if (hashes->contains(std::string(name))) return std::unexpected(std::string(name) + std::string(says::taken));
  auto key = new_key();
  if (!key) return key;
  auto hash = hash_key(*key);
  if (!hash) return std::unexpected(hash.error());
  (*hashes)[std::string(name)] = std::move(*hash);
  // The whole file is rewritten from the updated map, which also drops any entries that
  // read_moderators skipped.
  if (auto written = replace_file(path, moderators_text(*hashes)); !written) {
    return std::unexpected(path.string() + std::string(says::could_not_be_written) + written.error());
  }
  return key;
}

std::expected<void, std::string> remove_moderator(const Path& path, std::string_view name) {
  auto hashes = read_moderators(path);
  if (!hashes) return std::unexpected(hashes.error());
  // erase returns 0 when the name was not present.
  if (hashes->erase(std::string(name)) == 0) return std::unexpected(std::string(name) + std::string(says::not_listed));
  if (auto written = replace_file(path, moderators_text(*hashes)); !written) {
    return std::unexpected(path.string() + std::string(says::could_not_be_written) + written.error());
  }
  return {};
}

ModeratorCommand moderator_command(bool add, std::optional<std::string_view> name, const Path& file) {
  const std::string which = add ? "--add-moderator" : "--remove-moderator";
  // A name beginning with "--" is taken as the next option, so it prints the usage line instead.
  if (!name || name->starts_with("--")) return {false, "usage: " + which + " NAME\n"};
  if (add) {
    auto key = add_moderator(file, *name);
    if (!key) return {false, which + ": " + key.error() + "\n"};
    return {true, "moderator " + std::string(*name) + " added to " + file.string() +
                      "; their key, shown only now (give it to them, they sign in with it):\n" + *key + "\n"};
  }
  auto removed = remove_moderator(file, *name);
  if (!removed) return {false, which + ": " + removed.error() + "\n"};
  return {true, "moderator " + std::string(*name) + " removed from " + file.string() +
                    "; their sessions end at their next request\n"};
}

Moderators::Moderators(std::optional<PanelKey> admin, std::optional<Path> file)
    : admin_(std::move(admin)), file_(std::move(file)) {}

// A missing file empties the list. A file that fails to read keeps the old list, but its stamp is
// stored anyway, so it is not read again until the stamp changes.
void Moderators::refresh() {
  if (!file_) return;
  std::optional<Stamp> now = stamp(*file_);
  if (now == stamp_) return;
  stamp_ = now;
  if (!now) {
    hashes_.clear();
    return;
  }
  if (auto read = read_moderators(*file_)) hashes_ = std::move(*read);
}

bool Moderators::any() {
  if (admin_) return true;
  std::lock_guard lock(mutex_);
  refresh();
  return !hashes_.empty();
}

bool Moderators::listed(const std::string& name) {
  // "admin" counts as listed only while an admin key is configured, whatever the file says.
  if (name == admin_name) return admin_.has_value();
  std::lock_guard lock(mutex_);
  refresh();
  return hashes_.contains(name);
}

std::expected<std::optional<std::string>, Moderators::Busy> Moderators::identify(std::string_view key,
                                                                                 std::chrono::milliseconds wait) {
  // The admin key is checked first and takes no semaphore permit.
  if (admin_ && admin_->matches(key)) return std::string(admin_name);
  ModeratorHashes hashes;
  {
    std::lock_guard lock(mutex_);
    refresh();
    // Copies the map so the slow verifications below run without the mutex, leaving other callers
    // free to refresh.
    hashes = hashes_;
  }
  // With no listed moderators, the call returns at once without waiting for a permit.
  if (hashes.empty()) return std::nullopt;
  // Argon2id is slow and memory-hungry by design: a few verifications at a
  // time, never on the server loop.
  if (!verifying_.try_acquire_for(wait)) return std::unexpected(Busy{});
  // Releases the permit on every return, including the early return on a match.
  struct Release {
    std::counting_semaphore<max_verifying>& s;
    ~Release() { s.release(); }
  } release{verifying_};
  // Tries each hash in name order and returns the first match, so the cost grows with the number
  // of moderators.
  for (const auto& [name, hash] : hashes) {
    if (key_matches_hash(key, hash)) return name;
  }
  return std::nullopt;
}

}  // namespace tarvo2::host::moderation
