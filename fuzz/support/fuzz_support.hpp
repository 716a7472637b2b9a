// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

// An oracle: a broken invariant is reported like a crash, so libFuzzer keeps
// the input that broke it.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace fuzz {

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A new folder for the target's files, removed when the process exits.
// Memory-backed (/dev/shm) unless TMPDIR is set: the modules force what they
// write to disk, which a disk makes slow.
inline std::filesystem::path scratch_folder(std::string_view tag) {
  namespace fs = std::filesystem;
  static std::vector<fs::path> made;
  const bool shm = std::getenv("TMPDIR") == nullptr && fs::exists("/dev/shm");
  const fs::path base = shm ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / ("tarvo2-fuzz-" + std::string(tag) + "-XXXXXX")).string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  if (made.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& p : made) fs::remove_all(p, ec);
    });
  }
  made.emplace_back(pattern);
  return made.back();
}

}  // namespace fuzz
