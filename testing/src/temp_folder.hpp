// A fresh folder under the system's temporary folder for a test, removed
// with everything in it when the handle goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tarvo2::harness {

class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "tarvo2-test") {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces the file's content with `text`, byte for byte.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tarvo2::harness
