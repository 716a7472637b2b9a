// The self-update driver: the only part of the updater that the program
// calls.
//
// A release build names its update key, release repository and version;
// from them `Config::for_build` makes the configuration. At start,
// `announce_newer_release` tidies the folder and checks for a newer release
// on one background thread that only prints; `update_from_command_line`
// fetches, verifies, downloads and installs the newest release.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "fetch.hpp"
#include "manifest.hpp"

namespace tarvo2::update {

// Download progress: bytes received so far of the archive's size.
using Progress = std::function<void(std::uint64_t received, std::uint64_t size)>;

struct Config {
  std::string host;              // the release host, an HTTPS origin
  std::string repository;        // owner/name
  std::filesystem::path folder;  // the folder that holds the running program
  std::string program;           // the program's file name in `folder`
  PublicKey update_key{};        // Ed25519 key of release manifests
  Version version;               // the running build's version
  Platform platform = Platform::Linux;
  std::string ca_file;  // trusted roots override; empty: the system's

  // The configuration of this build, or absent when the build names no
  // valid update key (64 hexadecimal digits) or repository (owner/name),
  // the program's path is unknown, or the version is invalid. Empty texts
  // count as absent settings.
  static std::optional<Config> for_build(std::string_view update_key_text, std::string_view repository_text,
                                         std::string_view version_text, std::string_view program_name);

  // The newest release's manifest, after its signature has been verified.
  std::expected<Manifest, std::string> latest() const;

  // Downloads `asset` of release `version`, checks its SHA-256 and installs
  // it into `folder`.
  std::expected<void, std::string> update(const Version& version, const Asset& asset, const Progress& progress) const;
};

// Installs the newest release when it is newer than this build and has an
// archive for this platform. Returns the installed version, or absent when
// there was nothing to do.
std::expected<std::optional<Version>, std::string> update_now(const Config& config, const Progress& progress);

// The newest release's version when it is newer than this build and has an
// archive for this platform.
std::expected<std::optional<Version>, std::string> newer_release(const Config& config);

// The console progress printer of `--update`: prints
// "downloading: {percent}%" at the first report and then whenever the
// percentage has grown by at least ten points.
Progress progress_printer(std::ostream& out);

// Without a configuration does nothing. Otherwise runs `install::cleanup`
// on the folder, then starts one background thread that looks for a newer
// release and prints a line on standard error if there is one or if the
// check fails. Returns at once.
void announce_newer_release(std::optional<Config> config, std::string_view program);

// The `--update` command: reports on `out` and `err` (standard output and
// standard error by default) and returns true on success, also when there
// was nothing to do.
bool update_from_command_line(const std::optional<Config>& config, std::string_view program);
bool update_from_command_line(const std::optional<Config>& config, std::string_view program, std::ostream& out,
                              std::ostream& err);

}  // namespace tarvo2::update
