#include "install.hpp"
#include "ascii.hpp"
#include "server_file_names.hpp"
#include "system_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace tarvo2::update::install {

namespace fs = std::filesystem;

namespace {

// Names that are never installed (first path component, any ASCII case):
// the operator's settings, word list, ban lists, panel key, moderators,
// moderation log and saved data, and the updater's own work files.
constexpr std::array<std::string_view, 13> kept_names = {
    "saves",
    "config.json",
    "online-config.json",
    text::server_file_names::word_list,
    text::server_file_names::settings,
    text::server_file_names::panel_key,
    text::server_file_names::chat_shadowbans,
    text::server_file_names::ip_bans,
    text::server_file_names::moderators,
    text::server_file_names::moderation_log,
    "controller_config.json",
    "tarvo2-update.zip.part",
    "tarvo2-update.cleanup",
};

constexpr std::size_t copy_block = 65536;

// The fixed texts of this module.
namespace says {
std::string failed(const std::string& where, const std::string& error) { return where + ": " + error; }
std::string zip(const std::string& error) { return "the update's zip: " + error; }
std::string link(std::string_view name) { return "the update's zip holds a link: " + std::string(name); }
std::string unsafe(std::string_view name) { return "the update's zip holds an unsafe name: " + std::string(name); }
constexpr std::string_view too_large = "the update's zip unpacks too large";
std::string no_program(std::string_view program) { return "the update's zip has no " + std::string(program); }
}  // namespace says

std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string zip_text_for_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> split_components(std::string_view name) {
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto end = name.find('/');
    const auto part = name.substr(0, end);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

// An archive name is safely enclosed when it is relative and no ".." part
// climbs above the folder it is unpacked into.
bool enclosed(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  long depth = 0;
  for (const auto& part : split_components(name)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != ".") {
      ++depth;
    }
  }
  return true;
}

bool plain_names(const std::vector<std::string>& path) {
  if (path.empty()) return false;
  for (const auto& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

fs::path join(const fs::path& folder, const std::vector<std::string>& path) {
  fs::path result = folder;
  for (const auto& part : path) result /= part;
  return result;
}

std::string relative_text(const std::vector<std::string>& path) {
  std::string text;
  for (const auto& part : path) {
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

// The Unix mode an entry records: directly from Unix-made entries, and as a
// directory or regular file (read-only with the read-only attribute) from
// DOS-made ones.
std::optional<std::uint32_t> recorded_mode(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) {
    return std::nullopt;
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    const std::uint32_t mode = attributes >> 16;
    if (mode == 0) return std::nullopt;
    return mode;
  }
  if (opsys == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) != 0 ? (S_IFDIR | 0775) : (S_IFREG | 0664);
    if ((attributes & 0x01) != 0) mode &= ~0222u;
    return mode;
  }
  return std::nullopt;
}

bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

void remove_all_new(const std::vector<fs::path>& created) {
  for (const auto& path : created) ::unlink(path.c_str());
}

// Reads the archive's list of files to install, with every check that
// needs no file to be written.
std::expected<std::vector<Entry>, std::string> list_entries(zip_t* zip) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return std::unexpected(says::zip(zip_text(zip_get_error(zip))));
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      return std::unexpected(says::zip(zip_text(zip_get_error(zip))));
    }
    const std::string_view name = stat.name;
    const auto mode = recorded_mode(zip, index);
    if (name.ends_with('/') || (mode && S_ISDIR(*mode))) continue;
    if (mode && S_ISLNK(*mode)) {
      return std::unexpected(says::link(name));
    }
    if (!enclosed(name)) {
      return std::unexpected(says::unsafe(name));
    }
    const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    entries.push_back(Entry{split_components(name), mode, index});
  }
  if (total > max_unpacked) return std::unexpected(std::string(says::too_large));
  return entries;
}

// Release archives hold one top folder whose name does not matter.
void remove_top_folder(std::vector<Entry>& entries) {
  if (entries.empty()) return;
  const std::string& top = entries.front().path.front();
  for (const auto& entry : entries) {
    if (entry.path.size() < 2 || entry.path.front() != top) return;
  }
  for (auto& entry : entries) entry.path.erase(entry.path.begin());
}

struct Paths {
  fs::path target;
  fs::path fresh;  // {target}.new
  fs::path old;    // {target}.old
};

Paths paths_of(const fs::path& folder, const Entry& entry) {
  const fs::path target = join(folder, entry.path);
  return {target, with_suffix(target, ".new"), with_suffix(target, ".old")};
}

// Copies an opened entry to `fd`, refusing more bytes than its recorded size
// (`fresh` names the file in errors).
std::expected<void, std::string> copy_out(zip_file_t* file, int fd, std::uint64_t recorded, const std::string& fresh) {
  std::vector<char> block(copy_block);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, block.data(), block.size());
    if (n < 0) return std::unexpected(says::failed(fresh, zip_text(zip_file_get_error(file))));
    if (n == 0) return {};
    written += static_cast<std::uint64_t>(n);
    // The size check of the whole archive relies on the recorded sizes.
    if (written > recorded) {
      return std::unexpected(says::failed(fresh, zip_text_for_code(ZIP_ER_INCONS)));
    }
    const char* data = block.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const ssize_t w = ::write(fd, data, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(says::failed(fresh, text::errno_text(errno)));
      }
      data += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// Writes one entry to its ".new" file, forced to disk, with its mode.
std::expected<void, std::string> unpack_one(zip_t* zip, const fs::path& folder, const Entry& entry, bool is_program,
                                            std::vector<fs::path>& created) {
  const Paths paths = paths_of(folder, entry);
  const fs::path parent = paths.target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(says::failed(parent.string(), ec.message()));

  ZipFile file(zip_fopen_index(zip, entry.index, 0));
  if (!file) return std::unexpected(says::zip(zip_text(zip_get_error(zip))));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip, entry.index, 0, &stat) != 0) {
    return std::unexpected(says::zip(zip_text(zip_get_error(zip))));
  }
  const std::uint64_t recorded = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;

  const std::string fresh = paths.fresh.string();
  Fd out;
  out.fd = ::open(paths.fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return std::unexpected(says::failed(fresh, text::errno_text(errno)));
  created.push_back(paths.fresh);

  if (auto copied = copy_out(file.get(), out.fd, recorded, fresh); !copied) return copied;
  if (::fsync(out.fd) != 0) return std::unexpected(says::failed(fresh, text::errno_text(errno)));
  mode_t bits = entry.mode ? static_cast<mode_t>(*entry.mode & 0777) : (is_program ? 0755 : 0644);
  if (is_program) bits |= 0755;
  if (::fchmod(out.fd, bits) != 0) return std::unexpected(says::failed(fresh, text::errno_text(errno)));
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(says::failed(fresh, text::errno_text(errno)));
  return {};
}

void undo_swaps(const std::vector<Swapped>& swapped) {
  for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
    ::unlink(it->path.c_str());
    if (it->existed) ::rename(with_suffix(it->path, ".old").c_str(), it->path.c_str());
  }
}

// Swaps one ".new" file in; on failure the target is as it was.
std::expected<Swapped, std::string> swap_one(const Paths& paths) {
  const std::string target = paths.target.string();
  struct stat info;
  if (::lstat(paths.target.c_str(), &info) != 0) {
    if (::rename(paths.fresh.c_str(), paths.target.c_str()) != 0) {
      return std::unexpected(says::failed(target, text::errno_text(errno)));
    }
    return Swapped{paths.target, false};
  }
  if (!remove_file(paths.old)) return std::unexpected(says::failed(target, text::errno_text(errno)));
  if (::rename(paths.target.c_str(), paths.old.c_str()) != 0) {
    return std::unexpected(says::failed(target, text::errno_text(errno)));
  }
  if (::rename(paths.fresh.c_str(), paths.target.c_str()) != 0) {
    const int error = errno;
    ::rename(paths.old.c_str(), paths.target.c_str());
    return std::unexpected(says::failed(target, text::errno_text(error)));
  }
  return Swapped{paths.target, true};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::expected<Zip, std::string> open_archive(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(says::failed(archive.string(), text::errno_text(errno)));
  int zip_error = 0;
  Zip zip(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &zip_error));
  if (!zip) {
    ::close(fd);
    return std::unexpected(says::zip(zip_text_for_code(zip_error)));
  }
  return zip;
}

bool is_program(const Entry& entry, std::string_view program) {
  return entry.path.size() == 1 && entry.path.front() == program;
}

std::unexpected<std::string> unsafe_entry(zip_t* zip, const Entry& entry) {
  const char* name = zip_get_name(zip, entry.index, 0);
  return std::unexpected(says::unsafe(name != nullptr ? name : ""));
}

// Two entries for one target would unpack to the same ".new" file, and the
// second swap would delete the first one's ".old" file: the folder could
// then not be restored. Nor may an entry be named like another one's work
// file: "{target}.new" would be unpacked over (and then swapped in as) the
// other entry's new file, and "{target}.old" would be deleted as the other
// target's old copy. Such an archive is refused.
std::expected<void, std::string> refuse_clashes(zip_t* zip, const std::vector<Entry>& entries) {
  std::set<std::vector<std::string>> targets;
  for (const auto& entry : entries) {
    if (!targets.insert(entry.path).second) return unsafe_entry(zip, entry);
  }
  for (const auto& entry : entries) {
    for (std::string_view suffix : {std::string_view(".new"), std::string_view(".old")}) {
      const std::string& last = entry.path.back();
      if (last.size() <= suffix.size() || !last.ends_with(suffix)) continue;
      std::vector<std::string> base = entry.path;
      base.back().resize(last.size() - suffix.size());
      if (targets.contains(base)) return unsafe_entry(zip, entry);
    }
  }
  return {};
}

// The entries to put in the folder: below the top folder, without the kept
// names, none clashing with another, and the program among them.
std::expected<std::vector<Entry>, std::string> entries_to_install(zip_t* zip, std::string_view program) {
  auto listed = list_entries(zip);
  if (!listed) return std::unexpected(listed.error());
  std::vector<Entry> entries = std::move(*listed);
  remove_top_folder(entries);
  std::erase_if(entries,
                [](const Entry& entry) { return !plain_names(entry.path) || is_kept_name(entry.path.front()); });
  if (auto clear = refuse_clashes(zip, entries); !clear) return std::unexpected(clear.error());
  if (std::none_of(entries.begin(), entries.end(), [&](const Entry& entry) { return is_program(entry, program); })) {
    return std::unexpected(says::no_program(program));
  }
  return entries;
}

// Unpacks everything beside its target before anything is replaced: the
// ".new" files created, or the error with none of them left.
std::expected<std::vector<fs::path>, std::string> unpack_all(zip_t* zip, const fs::path& folder,
                                                             const std::vector<Entry>& entries,
                                                             std::string_view program) {
  std::vector<fs::path> created;
  for (const auto& entry : entries) {
    auto unpacked = unpack_one(zip, folder, entry, is_program(entry, program), created);
    if (!unpacked) {
      remove_all_new(created);
      return std::unexpected(unpacked.error());
    }
  }
  return created;
}

// Swaps every ".new" file in, in order; on failure the folder is put back as
// it was and the ".new" files removed.
std::expected<std::vector<Swapped>, std::string> swap_all(const fs::path& folder, const std::vector<Entry>& entries,
                                                          const std::vector<fs::path>& created) {
  std::vector<Swapped> swapped;
  for (const auto& entry : entries) {
    auto done = swap_one(paths_of(folder, entry));
    if (!done) {
      undo_swaps(swapped);
      remove_all_new(created);
      return std::unexpected(done.error());
    }
    swapped.push_back(std::move(*done));
  }
  return swapped;
}

// The listing of the ".old" copies the swaps left, one relative path a line.
std::string old_copies(const std::vector<Entry>& entries, const std::vector<Swapped>& swapped) {
  std::string listing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (swapped[i].existed) listing += relative_text(entries[i].path) + ".old\n";
  }
  return listing;
}

}  // namespace

bool is_kept_name(std::string_view first_component) {
  for (auto name : kept_names) {
    if (text::ascii_iequal(first_component, name)) return true;
  }
  return false;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += std::string(suffix);
  return result;
}

std::expected<void, std::string> install(const fs::path& folder, const fs::path& archive, std::string_view program) {
  auto zip = open_archive(archive);
  if (!zip) return std::unexpected(zip.error());
  auto entries = entries_to_install(zip->get(), program);
  if (!entries) return std::unexpected(entries.error());
  auto created = unpack_all(zip->get(), folder, *entries, program);
  if (!created) return std::unexpected(created.error());
  auto swapped = swap_all(folder, *entries, *created);
  if (!swapped) return std::unexpected(swapped.error());
  write_text(folder / cleanup_file, old_copies(*entries, *swapped));
  cleanup(folder);
  return {};
}

void cleanup(const fs::path& folder) {
  ::unlink((folder / part_file).c_str());
  const fs::path list = folder / cleanup_file;
  std::ifstream in(list, std::ios::binary);
  if (!in) return;
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return;
  in.close();

  std::string kept;
  std::string line;
  std::istringstream lines(content.str());
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '/') continue;
    const auto parts = split_components(line);
    // Only "{plain/relative/path}.old" lines name something to remove.
    const bool plain = plain_names(parts) && line.find("//") == std::string::npos;
    const std::string& last = plain ? parts.back() : line;
    const auto dot = last.rfind('.');
    if (!plain || dot == std::string::npos || dot == 0 || last.substr(dot + 1) != "old") continue;
    if (::unlink(join(folder, parts).c_str()) != 0 && errno != ENOENT) kept += line + "\n";
  }
  if (kept.empty()) {
    ::unlink(list.c_str());
  } else {
    write_text(list, kept);
  }
}

}  // namespace tarvo2::update::install
