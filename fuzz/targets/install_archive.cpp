// install::install on crafted archives in a scratch folder. The input builds
// a small zip archive with libzip: names with "..", empty parts, absolute
// paths, kept names, top folders, links and folders recorded by Unix or DOS
// attributes, stored or deflated data, and recorded sizes patched to lie.
// The server folder holds an old release, the operator's files and a
// cleanup list; siblings of the folder hold files that must never change.
// Checks: nothing outside the server folder is written, the operator's kept
// files are never touched, a failed install leaves every file of the folder
// as it was, and a successful one leaves the program in place, executable,
// with no ".new" file behind.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "install.hpp"

using namespace tarvo2::update;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view program = "tarvo2-server";

fs::path scratch() {
  static const fs::path folder = fuzz::scratch_folder("install");
  return folder;
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file and link under `root` (folders only through what they hold):
// relative path -> type, permission bits and content.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path& root, const fs::path& skip = {}) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    FUZZ_CHECK(!ec);
    const fs::path& p = it->path();
    if (!skip.empty() && p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    std::string entry;
    if (fs::is_symlink(status)) {
      entry = "link " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(status)) {
      entry = "file " + std::to_string(static_cast<unsigned>(status.permissions())) + " " + read_file(p);
    } else {
      continue;
    }
    tree[fs::relative(p, root).string()] = std::move(entry);
  }
  return tree;
}

// A name part: the interesting ones, or a few bytes of the input.
std::string name_part(FuzzedDataProvider& in) {
  static const char* const parts[] = {"tarvo2-server",
                                      "top",
                                      "lib",
                                      "..",
                                      ".",
                                      "",
                                      "saves",
                                      "Server-Config.JSON",
                                      "badwords.txt",
                                      "tarvo2-update.cleanup",
                                      "tarvo2-update.zip.part",
                                      "tarvo2-server.new",
                                      "tarvo2-server.old",
                                      "data.txt",
                                      "data.txt.old",
                                      "outside.txt",
                                      "x\\..\\..\\y",
                                      "ip-bans.json",
                                      "SAVES"};
  const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(parts));
  if (pick < std::size(parts)) return parts[pick];
  return in.ConsumeRandomLengthString(12);
}

std::string entry_name(FuzzedDataProvider& in) {
  std::string name = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? "/" : "";
  const int parts = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < parts; ++i) {
    if (i > 0) name += '/';
    name += name_part(in);
  }
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) name += '/';
  return name;
}

std::uint32_t read_u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Makes the archive's headers record `size` as the uncompressed size of
// entry `k` (local header and central directory alike).
void patch_size(std::string& zip, std::size_t k, std::uint32_t size) {
  std::size_t seen_local = 0, seen_central = 0;
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    const std::uint32_t sig = read_u32(zip, at);
    if (sig == 0x04034b50 && seen_local++ == k) put_u32(zip, at + 22, size);
    if (sig == 0x02014b50 && seen_central++ == k) put_u32(zip, at + 24, size);
  }
}

bool build_archive(FuzzedDataProvider& in, const fs::path& path, std::deque<std::string>& contents,
                   std::set<std::string>& program_contents, std::set<std::string>& file_names) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  FUZZ_CHECK(za != nullptr);
  const int count = in.ConsumeIntegralInRange<int>(1, 8);
  for (int i = 0; i < count; ++i) {
    const std::string name = in.ConsumeBool() ? std::string(program) : entry_name(in);
    const int kind = in.ConsumeIntegralInRange<int>(0, 7);
    if (kind == 7) {
      zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    contents.push_back("content " + std::to_string(i) + " " + in.ConsumeRandomLengthString(40));
    const std::string& content = contents.back();
    if (fs::path(name).filename() == program) program_contents.insert(content);
    file_names.insert(fs::path(name).filename().string());
    zip_source_t* source = zip_source_buffer(za, content.data(), content.size(), 0);
    FUZZ_CHECK(source != nullptr);
    const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(za, at, in.ConsumeBool() ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    const auto mode = in.ConsumeIntegral<std::uint16_t>() & 07777u;
    switch (kind) {
      case 0: break;  // libzip's default attributes
      case 1: zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, (S_IFREG | mode) << 16); break;
      case 2: zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16); break;
      case 3: zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16); break;
      case 4: zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_DOS, in.ConsumeBool() ? 0x01 : 0x20); break;
      case 5: zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_DOS, 0x10); break;
      case 6:
        zip_file_set_external_attributes(za, at, 0, in.ConsumeIntegral<std::uint8_t>(),
                                         in.ConsumeIntegral<std::uint32_t>());
        break;
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }

  // Lies in the recorded sizes, and a few damaged bytes.
  std::string bytes = read_file(path);
  const int patches = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < patches && !bytes.empty(); ++i) {
    if (in.ConsumeBool()) {
      static const std::uint32_t sizes[] = {0, 1, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
      patch_size(bytes, in.ConsumeIntegralInRange<std::size_t>(0, 7),
                 sizes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(sizes) - 1)]);
    } else {
      bytes[in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] =
          static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
    }
  }
  write_file(path, bytes);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fs::path root = scratch();
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path folder = root / "server";

  // Around the folder: files that must never change.
  write_file(root / "outside.txt", "outside");
  write_file(root / "sibling" / "data.txt", "sibling");
  write_file(root / "tarvo2-server", "not this one", fs::perms(0755));
  // The folder: an old release and the operator's files.
  write_file(folder / "tarvo2-server", "old program", fs::perms(0755));
  write_file(folder / "lib" / "old.so", "old library");
  write_file(folder / "data.txt", "old data");
  write_file(folder / "server-config.json", "{\"moderation_panel_port\": 8080}");
  write_file(folder / "badwords.txt", "word\n");
  write_file(folder / "ip-bans.json", "{}");
  write_file(folder / "saves" / "slot1", "saved game");
  if (in.ConsumeBool()) {
    write_file(folder / install::cleanup_file, "../outside.txt.old\n/tmp/x.old\nlib/../../outside.old\ndata.txt.old\n" +
                                                   in.ConsumeRandomLengthString(40));
  }

  const fs::path archive = folder / install::part_file;
  std::deque<std::string> contents;  // stable: libzip reads them at zip_close
  std::set<std::string> program_contents;
  std::set<std::string> file_names;  // last name of every file entry
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    write_file(archive, in.ConsumeRandomLengthString(4096));  // raw bytes
  } else if (!build_archive(in, archive, contents, program_contents, file_names)) {
    return 0;
  }

  const Tree outside_before = snapshot(root, folder);
  const Tree folder_before = snapshot(folder);
  auto result = install::install(folder, archive, program);

  FUZZ_CHECK(snapshot(root, folder) == outside_before);
  const Tree folder_after = snapshot(folder);
  for (const auto& [path, entry] : folder_before) {
    const std::string first = path.substr(0, path.find('/'));
    if (install::is_kept_name(first) && first != install::part_file && first != install::cleanup_file) {
      FUZZ_CHECK(folder_after.contains(path) && folder_after.at(path) == entry);
    }
  }
  if (!result) {
    FUZZ_CHECK(!result.error().empty());
    FUZZ_CHECK(folder_after == folder_before);
  } else {
    const fs::path installed = folder / program;
    const auto status = fs::symlink_status(installed);
    FUZZ_CHECK(fs::is_regular_file(status));
    FUZZ_CHECK((static_cast<unsigned>(status.permissions()) & 0755u) == 0755u);
    // The program is the data of an entry named like it.
    if (!contents.empty()) FUZZ_CHECK(program_contents.contains(read_file(installed)));
    for (const auto& [path, entry] : folder_after) {
      // A ".new" file is left only when the archive holds one.
      if (path.ends_with(".new") && !folder_before.contains(path)) {
        FUZZ_CHECK(file_names.contains(fs::path(path).filename().string()));
      }
    }
    FUZZ_CHECK(!fs::exists(archive));
  }
  return 0;
}
