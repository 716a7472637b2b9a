// Helpers shared by the updater's tests: temporary folders, zip archives
// built with libzip, manifest signing, and a local HTTPS server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.hpp"

namespace tarvo2::update::harness {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarvo2-update-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file and folder under `root`, relative, with its contents
// ("<dir>" for folders), for before/after comparisons.
inline std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      items.emplace_back(rel, "<dir>");
    } else {
      items.emplace_back(rel, read_file(entry.path()).value_or("<unreadable>"));
    }
  }
  std::sort(items.begin(), items.end());
  return items;
}

inline unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0xFFFFFFFF;
  return info.st_mode & 07777;
}

// A zip entry: a file (or a folder when the name ends in "/"), with the
// attributes to record.
struct ZipEntry {
  std::string name;
  std::string data;
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  std::optional<zip_uint32_t> unix_mode;   // recorded as external attributes >> 16
  std::optional<zip_uint32_t> attributes;  // raw external attributes (e.g. DOS bits)
};

inline ZipEntry file_entry(std::string name, std::string data, std::optional<zip_uint32_t> mode = std::nullopt) {
  return ZipEntry{std::move(name), std::move(data), ZIP_OPSYS_UNIX, mode, std::nullopt};
}

inline ZipEntry link_entry(std::string name, std::string target) {
  return ZipEntry{std::move(name), std::move(target), ZIP_OPSYS_UNIX, S_IFLNK | 0777, std::nullopt};
}

// Writes a zip archive holding `entries` in order (deflated).
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (entry.name.ends_with('/')) {
      index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
      if (source == nullptr) throw std::runtime_error("zip_source_buffer failed");
      index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error("cannot add " + entry.name + ": " + zip_strerror(zip));
    const auto at = static_cast<zip_uint64_t>(index);
    if (entry.unix_mode || entry.attributes || entry.opsys != ZIP_OPSYS_UNIX) {
      const zip_uint32_t attributes = entry.attributes ? *entry.attributes : (entry.unix_mode.value_or(0) << 16);
      zip_file_set_external_attributes(zip, at, 0, entry.opsys, attributes);
    }
  }
  if (zip_close(zip) != 0) {
    const std::string text = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error("zip_close failed: " + text);
  }
}

inline std::string to_hex(const std::uint8_t* data, std::size_t size) {
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), data, size);
  text.pop_back();
  return text;
}

inline std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return to_hex(digest.data(), digest.size());
}

// An Ed25519 key pair that signs manifests the way the release process does.
struct Signer {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  Signer() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }

  std::string public_hex() const { return to_hex(public_key.data(), public_key.size()); }

  // Signature text over `prefix` followed by `manifest`.
  std::string sign_raw(std::string_view prefix, std::string_view manifest) const {
    std::string message(prefix);
    message += manifest;
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                         message.size(), secret_key.data());
    return to_hex(signature.data(), signature.size());
  }

  std::string sign(std::string_view manifest) const { return sign_raw(build_settings::manifest_context, manifest); }
};

// `openssl s_server -WWW` on 127.0.0.1 with a certificate made for the
// test, serving the files under `root()`. The server is killed when this
// object goes; `timeout` ends it even if the test process dies first.
class HttpsServer {
 public:
  HttpsServer() {
    const auto key = dir_.path() / "key.pem";
    cert_ = dir_.path() / "cert.pem";
    fs::create_directories(root());
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::close(out[0]);
      if (::chdir(root().c_str()) != 0) ::_exit(127);
      ::execlp("timeout", "timeout", "300", "openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert",
               cert_.c_str(), "-key", key.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // A line names the bound port: "ACCEPT 127.0.0.1:PORT".
    std::string line;
    for (;;) {
      line.clear();
      char c;
      bool open = false;
      while ((open = ::read(out[0], &c, 1) == 1) && c != '\n') line += c;
      if (line.starts_with("ACCEPT") || !open) break;
    }
    reader_ = out[0];
    const auto colon = line.rfind(':');
    if (!line.starts_with("ACCEPT") || colon == std::string::npos) {
      stop();
      throw std::runtime_error("s_server did not start: " + line);
    }
    // Keep reading what the server prints, so that it never blocks on a
    // full pipe.
    drain_ = std::thread([fd = reader_] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    port_ = std::stoi(line.substr(colon + 1));
  }

  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  fs::path root() const { return dir_.path() / "www"; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const fs::path& ca_file() const { return cert_; }

  // Serves `data` at the path `at` (beginning with "/").
  void put(std::string_view at, std::string_view data) const { write_file(root() / std::string(at.substr(1)), data); }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (reader_ >= 0) {
      ::close(reader_);
      reader_ = -1;
    }
  }

  TempDir dir_;
  fs::path cert_;
  pid_t pid_ = -1;
  int reader_ = -1;
  int port_ = 0;
  std::thread drain_;
};

}  // namespace tarvo2::update::harness
