/*
 * Drives self-update from the build's settings. `Config::for_build` validates the key, repository
 * and version and finds the running program's folder. `Config::latest` fetches the manifest, then
 * its signature from an address built from the manifest's own version, and verifies it.
 * `Config::update` checks that the folder is writable, downloads the archive to the part file,
 * compares its SHA-256 and hands it to the installer. `update_now` and `newer_release` compare the
 * verified version with the running one, and the console command and the background announcer each
 * run install::cleanup on the folder before calling them.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include "ascii.hpp"
#include "build_settings.hpp"
#include "install.hpp"
#include "utf8.hpp"

namespace tarvo2::update {

namespace fs = std::filesystem;

namespace {

// The fixed texts of the update driver.
namespace says {
constexpr std::string_view no_update =
    "this build does not update: only a release build that names its repository does "
    "(docs/release/auto-update.md)";
constexpr std::string_view newest = "this is the newest release";
constexpr std::string_view manifest_not_text = "the release manifest is not text";
constexpr std::string_view signature_not_text = "the release signature is not text";
constexpr std::string_view bad_signature = "the release manifest's signature does not match this build's update key";
constexpr std::string_view spawn_failed = "failed to spawn thread";
constexpr std::string_view probe_file = "tarvo2-update.probe";
std::string user_agent(const Version& version) { return "tarvo2-recomp/" + version.to_string(); }
std::string unwritable(const fs::path& folder, const std::string& error) {
  return folder.string() + " cannot be written to: " + error;
}
std::string digest_differs(const std::string& name) { return name + " does not match its release's SHA-256"; }
std::string progress(std::uint64_t percent) { return "downloading: " + std::to_string(percent) + "%"; }
std::string looking(std::string_view program, const Version& version, const std::string& repository) {
  return std::string(program) + " " + version.to_string() + ": looking for a newer release in " + repository;
}
std::string installed(const Version& version, std::string_view program) {
  return "release " + version.to_string() + " is in place: start " + std::string(program) + " again to run it";
}
std::string update_failed(const std::string& error) { return "update failed, nothing changed: " + error; }
std::string is_out(const Version& newer, const Version& running, std::string_view program) {
  return "release " + newer.to_string() + " is out (this is " + running.to_string() + "): stop the server and run " +
         std::string(program) + " --update";
}
std::string check_failed(const std::string& error) { return "update check failed: " + error; }
}  // namespace says

// The platform whose asset is taken from a manifest; it is fixed to Linux, matching the
// /proc/self/exe lookup below.
constexpr Platform this_platform = Platform::Linux;

// A view over the vector's bytes without copying; it is valid only while `bytes` lives unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

fetch::Client client_for(const Config& config) {
  return fetch::Client(says::user_agent(config.version), config.ca_file);
}

// Writes one whole line at once, so that lines of two threads never mix.
void print_line(std::ostream& stream, std::string line) {
  line += '\n';
  stream << line << std::flush;
}

// Resolves the /proc/self/exe link to the program's path and returns its folder. An error reading
// the link, or a path with no parent, leaves the folder unknown, and for_build then gives no
// configuration.
std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  fs::path parent = exe.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Splits at the first "/". "owner/name" passes, while "owner/a/b" fails because "a/b" is not a
// valid name, and "/name" or "owner/" fail on their empty side. Both sides are limited to release
// file name characters, so each fits in an address path.
bool valid_repository(std::string_view repository) {
  const auto slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repository.substr(0, slash);
  const auto name = repository.substr(slash + 1);
  return manifest::valid_name(owner) && manifest::valid_name(name);
}

}  // namespace

std::optional<Config> Config::for_build(std::string_view update_key_text, std::string_view repository_text,
                                        std::string_view version_text, std::string_view program_name) {
  // An empty or blank key text decodes to zero bytes and fails the 32-byte check. An empty
  // repository has no "/", which is how empty settings count as absent.
  const auto key = manifest::unhex(text::trim_ascii(update_key_text));
  if (!key || key->size() != 32) return std::nullopt;
  const auto repository = text::trim_ascii(repository_text);
  if (!valid_repository(repository)) return std::nullopt;
  auto folder = executable_folder();
  if (!folder) return std::nullopt;
  const auto version = Version::parse(version_text);
  if (!version) return std::nullopt;

  // ca_file stays empty, so clients built from this configuration use the system's trusted roots.
  Config config;
  config.host = std::string(build_settings::release_host);
  config.repository = std::string(repository);
  config.folder = std::move(*folder);
  config.program = std::string(program_name);
  std::copy(key->begin(), key->end(), config.update_key.begin());
  config.version = *version;
  config.platform = this_platform;
  return config;
}

std::expected<Manifest, std::string> Config::latest() const {
  const fetch::Client client = client_for(*this);
  // The body is capped at fetch::manifest_limit bytes and must be valid UTF-8 before it is parsed.
  const auto body = client.small(fetch::manifest_address(host, repository), fetch::manifest_limit);
  if (!body) return std::unexpected(body.error());
  if (!text::valid_utf8(*body)) return std::unexpected(std::string(says::manifest_not_text));
  // Only the version of a manifest whose signature is not yet checked is
  // used, and only to find that signature.
  auto manifest = Manifest::parse(as_text(*body));
  if (!manifest) return std::unexpected(manifest.error());
  // The signature is looked up under the manifest's own, still unverified, version; verify then
  // checks it against the raw body bytes, not against the parsed manifest.
  const auto signature =
      client.small(fetch::signature_address(host, repository, manifest->version.to_string()), fetch::signature_limit);
  if (!signature) return std::unexpected(signature.error());
  if (!text::valid_utf8(*signature)) return std::unexpected(std::string(says::signature_not_text));
  if (!manifest::verify(update_key, *body, as_text(*signature))) {
    return std::unexpected(std::string(says::bad_signature));
  }
  return manifest;
}

std::expected<void, std::string> Config::update(const Version& new_version, const Asset& asset,
                                                const Progress& progress) const {
  // Creating and deleting a probe file reports an unwritable folder before any download starts;
  // O_CLOEXEC keeps the descriptor out of child processes.
  const fs::path probe = folder / says::probe_file;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(says::unwritable(folder, std::strerror(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());

  // Download and install run inside a lambda, so the part file is unlinked at one place after
  // every outcome, whether success or any failure.
  const fs::path part = folder / install::part_file;
  const auto result = [&]() -> std::expected<void, std::string> {
    const fetch::Client client = client_for(*this);
    const auto digest = client.download(fetch::archive_address(host, repository, new_version.to_string(), asset.name),
                                        part, asset.size, [&](std::uint64_t received) {
                                          if (progress) progress(received, asset.size);
                                        });
    if (!digest) return std::unexpected(digest.error());
    // The digest is the one computed while the part file was streamed, so the installer only
    // receives an archive whose bytes match the verified manifest.
    if (*digest != asset.sha256) {
      return std::unexpected(says::digest_differs(asset.name));
    }
    return install::install(folder, part, program);
  }();
  ::unlink(part.c_str());
  return result;
}

std::expected<std::optional<Version>, std::string> update_now(const Config& config, const Progress& progress) {
  const auto manifest = config.latest();
  if (!manifest) return std::unexpected(manifest.error());
  const Asset* asset = manifest->asset_for(config.platform);
  // Nothing to do is an empty optional, not an error: no asset for this platform, or a release
  // equal to or older than this build. With 0.4.0 running, manifest 0.4.0 gives nothing and 0.4.1
  // proceeds, and 0.10.0 counts as newer than 0.9.9.
  if (asset == nullptr || !(manifest->version > config.version)) return std::optional<Version>{};
  const auto done = config.update(manifest->version, *asset, progress);
  if (!done) return std::unexpected(done.error());
  return std::optional<Version>{manifest->version};
}

std::expected<std::optional<Version>, std::string> newer_release(const Config& config) {
  const auto manifest = config.latest();
  if (!manifest) return std::unexpected(manifest.error());
  // The same test as update_now without downloading, so the background check only ever reports.
  if (manifest->asset_for(config.platform) == nullptr || !(manifest->version > config.version)) {
    return std::optional<Version>{};
  }
  return std::optional<Version>{manifest->version};
}

Progress progress_printer(std::ostream& out) {
  // The threshold belongs to this one printer and starts at 0, so the first report always prints.
  // With size 1000, 0 bytes prints 0% and sets 10, 150 prints 15% and sets 25, 240 gives 24% and
  // is skipped, and 1000 prints 100%.
  return [&out, threshold = std::uint64_t{0}](std::uint64_t received, std::uint64_t size) mutable {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // received times 100 would overflow above max/100, so it saturates at max instead; a size of 0
    // is divided as 1.
    const std::uint64_t scaled = received > max / 100 ? max : received * 100;
    const std::uint64_t percent = scaled / std::max<std::uint64_t>(size, 1);
    if (percent >= threshold) {
      print_line(out, says::progress(percent));
      // The next threshold also saturates, so a percentage near the 64-bit maximum does not wrap
      // to a small threshold and print on every report.
      threshold = percent > max - 10 ? max : percent + 10;
    }
  };
}

void announce_newer_release(std::optional<Config> config, std::string_view program) {
  if (!config) return;
  // Cleanup runs on the caller's thread and is finished before this function returns.
  install::cleanup(config->folder);
  try {
    // The detached thread owns copies of the configuration and program name, since it may outlive
    // the caller's string_view target. It only prints to standard error and never installs.
    std::thread([config = std::move(*config), program = std::string(program)] {
      const auto newer = newer_release(config);
      if (!newer) {
        print_line(std::cerr, says::check_failed(newer.error()));
      } else if (*newer) {
        print_line(std::cerr, says::is_out(**newer, config.version, program));
      }
    }).detach();
  } catch (...) {
    print_line(std::cerr, std::string(says::spawn_failed));
    std::abort();
  }
}

bool update_from_command_line(const std::optional<Config>& config, std::string_view program) {
  return update_from_command_line(config, program, std::cout, std::cerr);
}

bool update_from_command_line(const std::optional<Config>& config, std::string_view program, std::ostream& out,
                              std::ostream& err) {
  // A build without a configuration reports that it does not update, and that counts as failure.
  if (!config) {
    print_line(err, std::string(says::no_update));
    return false;
  }
  // Cleanup clears leftovers of an earlier install before a new one begins.
  install::cleanup(config->folder);
  print_line(out, says::looking(program, config->version, config->repository));
  const auto result = update_now(*config, progress_printer(out));
  if (!result) {
    print_line(err, says::update_failed(result.error()));
    return false;
  }
  // An empty result is success with nothing installed.
  if (*result) {
    print_line(out, says::installed(**result, program));
  } else {
    print_line(out, std::string(says::newest));
  }
  return true;
}

}  // namespace tarvo2::update
