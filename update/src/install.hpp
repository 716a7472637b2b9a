// Installing a verified release archive into the server folder, and tidying
// up after earlier installs.
//
// Every file is first unpacked beside its target as "{target}.new" and
// forced to disk; only then are the files swapped in one by one, each
// replaced file kept as "{target}.old". Any failure undoes what was done,
// so the folder is either wholly old or wholly new. The operator's settings
// and data files are never installed over. Replaced files that cannot be
// deleted at once (the running program) are listed in the cleanup file and
// deleted by `cleanup` at the next start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2::update::install {

inline constexpr std::string_view part_file = "tarvo2-update.zip.part";
inline constexpr std::string_view cleanup_file = "tarvo2-update.cleanup";
inline constexpr std::uint64_t max_unpacked = 4294967296;  // 4 GiB

// One file to install.
struct Entry {
  std::vector<std::string> path;      // components, relative to the folder
  std::optional<std::uint32_t> mode;  // Unix mode as recorded in the archive
  std::uint64_t index = 0;            // position in the archive
};

// One completed swap.
struct Swapped {
  std::filesystem::path path;  // the target
  bool existed = false;        // a file was there and now waits as {target}.old
};

// True when `first_component`, compared without ASCII case, names one of
// the operator's files or folders, or the updater's own work files.
bool is_kept_name(std::string_view first_component);

// Installs the zip archive at `archive` into `folder`. `program` is the
// running program's own file name, which the archive must hold at its top.
std::expected<void, std::string> install(const std::filesystem::path& folder, const std::filesystem::path& archive,
                                         std::string_view program);

// Removes a leftover download and every ".old" file that the cleanup file
// lists and that can be removed now; never fails.
void cleanup(const std::filesystem::path& folder);

// `path` with `suffix` (".new", ".old") appended to its last name.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace tarvo2::update::install
