/*
 * Tests the self-updater end to end against a loopback HTTPS release host that the whole suite
 * shares. Config::for_build checks and trims the key, repository and version baked into a build.
 * Each Update test publishes a signed manifest, its signature and an archive, then runs
 * update_from_command_line or newer_release against a temporary server folder and compares the
 * printed lines and the folder's contents. StderrLine redirects file descriptor 2 into a pipe so
 * the line that announce_newer_release prints can be read back.
 */
#include "updater.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <iostream>

#include "install.hpp"
#include "test_support.hpp"

namespace tarvo2::update {
namespace {

using namespace tarvo2::update::harness;

// 64 hex digits, so 32 bytes of key; the checks below read bytes 0 and 31.
constexpr std::string_view key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(ForBuild, NeedsAKeyARepositoryAndAVersion) {
  // The leading space, trailing newline and spaces around the repository must be trimmed, since
  // the fields below hold the bare values.
  const auto config = Config::for_build(std::string(" ") + std::string(key_hex) + "\n", " owner-1/tarvo_2.server ",
                                        "0.3.3", "tarvo2-server");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->repository, "owner-1/tarvo_2.server");
  EXPECT_EQ(config->host, build_settings::release_host);
  EXPECT_EQ(config->program, "tarvo2-server");
  EXPECT_EQ(config->version, (Version{0, 3, 3}));
  EXPECT_EQ(config->platform, Platform::Linux);
  EXPECT_EQ(config->update_key[0], 0xd7);
  EXPECT_EQ(config->update_key[31], 0x1a);
  // The install folder is the directory holding the running executable, resolved through
  // /proc/self/exe.
  EXPECT_EQ(config->folder, fs::read_symlink("/proc/self/exe").parent_path());

  struct Case {
    std::string key;
    std::string repository;
    std::string version;
  };
  const std::string key(key_hex);
  // Refused, in order: no key, 62 or 66 digits, a non-hex digit, no repository, no slash, three
  // parts, a part starting with a dot, an empty name, a space, a 129-character name, and a version
  // with only two numbers.
  const Case refused[] = {
      {"", "owner/name", "0.3.3"},
      {key.substr(2), "owner/name", "0.3.3"},
      {key + "00", "owner/name", "0.3.3"},
      {key.substr(1) + "g", "owner/name", "0.3.3"},
      {key, "", "0.3.3"},
      {key, "owner", "0.3.3"},
      {key, "a/b/c", "0.3.3"},
      {key, ".owner/name", "0.3.3"},
      {key, "owner/.name", "0.3.3"},
      {key, "owner/", "0.3.3"},
      {key, "own er/name", "0.3.3"},
      {key, "owner/" + std::string(129, 'n'), "0.3.3"},
      {key, "owner/name", "0.3"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Config::for_build(c.key, c.repository, c.version, "tarvo2-server"))
        << c.key << " " << c.repository << " " << c.version;
  }
}

// Feeds each (received, size) pair to one printer, so the printer's memory of what it last printed
// carries from one report to the next.
std::string lines_of(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reports) {
  std::ostringstream out;
  const Progress printer = progress_printer(out);
  for (const auto& [received, size] : reports) printer(received, size);
  return out.str();
}

TEST(ProgressPrinter, PrintsTheFirstBlockAndThenEveryTenPoints) {
  EXPECT_EQ(lines_of({{1000, 1000}}), "downloading: 100%\n");
  // A line appears only when a new ten-point mark is reached: 1 gives 0%, 100 gives 10%, 205 gives
  // 20%, 900 gives 90% and 1000 gives 100%, while 50, 99, 150, 215 and 950 stay silent.
  EXPECT_EQ(lines_of({{1, 1000},
                      {50, 1000},
                      {99, 1000},
                      {100, 1000},
                      {150, 1000},
                      {205, 1000},
                      {215, 1000},
                      {900, 1000},
                      {950, 1000},
                      {1000, 1000}}),
            "downloading: 0%\ndownloading: 10%\ndownloading: 20%\ndownloading: 90%\n"
            "downloading: 100%\n");
  // Huge counts saturate instead of wrapping.
  EXPECT_EQ(lines_of({{UINT64_MAX, UINT64_MAX}}), "downloading: 1%\n");
  // The expected 500% is 5 × 100 with a divisor of one, so a size of zero does not divide by zero.
  EXPECT_EQ(lines_of({{5, 0}}), "downloading: 500%\n");
}

TEST(CommandLine, WithoutConfigurationRefuses) {
  std::ostringstream out, err;
  EXPECT_FALSE(update_from_command_line(std::nullopt, "tarvo2-server", out, err));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "this build does not update: only a release build that names its repository does "
            "(docs/release/auto-update.md)\n");
}

// A release host on loopback and a server folder holding an installed
// 0.3.3 with the operator's files.
class Update : public testing::Test {
 protected:
  // One server serves every test in the suite; each test overwrites the paths it publishes before
  // using them.
  static void SetUpTestSuite() { server_ = new HttpsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each test starts from a fresh signer and folder, with the config pointed at the loopback
  // server, that folder and the server's CA file.
  void SetUp() override {
    auto made = Config::for_build(signer_.public_hex(), "owner/tarvo2", "0.3.3", "tarvo2-server");
    ASSERT_TRUE(made);
    config_ = std::move(*made);
    config_.host = server_->origin();
    config_.folder = folder_.path();
    config_.ca_file = server_->ca_file().string();
    write_file(folder_.path() / "tarvo2-server", "program 0.3.3");
    write_file(folder_.path() / "server-config.json", R"({"moderation_panel_port": "8080"})");
    write_file(folder_.path() / "ip-bans.json", "[]");
  }

  // Every entry sits under a tarvo2-0.4.0 top folder, and the archived server-config.json differs
  // from the operator's.
  static std::string archive_bytes(std::string_view program) {
    TempDir scratch;
    const auto path = scratch.path() / "release.zip";
    write_zip(path,
              {file_entry("tarvo2-0.4.0/tarvo2-server", std::string(program), S_IFREG | 0755),
               file_entry("tarvo2-0.4.0/server-config.json", "{}"), file_entry("tarvo2-0.4.0/README.txt", "read me")});
    return *read_file(path);
  }

  // Publishes a release: its manifest (as the newest), the signature made
  // by `signer` and the archive.
  void publish(const std::string& version, const std::string& manifest, const Signer& signer,
               const std::string& archive) {
    // Only the manifest lives under latest; the signature and archive are looked up under the
    // version's own tag, so publishing again replaces which release is newest.
    server_->put("/owner/tarvo2/releases/latest/download/latest-release.txt", manifest);
    server_->put("/owner/tarvo2/releases/download/v" + version + "/latest-release.txt.sig",
                 signer.sign(manifest) + "\n");
    server_->put("/owner/tarvo2/releases/download/v" + version + "/tarvo2-server_" + version + ".zip", archive);
  }

  static std::string manifest_text(const std::string& version, std::string_view platform, const std::string& archive,
                                   const std::string& digest) {
    // CRLF line endings; the asset line carries platform, file name, byte size and SHA-256 in hex.
    return "tarvo2 release 1\r\nversion " + version + "\r\nasset " + std::string(platform) + " tarvo2-server_" +
           version + ".zip " + std::to_string(archive.size()) + " " + digest + "\r\n";
  }

  // Captures both streams so each test can compare them whole.
  bool run(std::string& out, std::string& err) {
    std::ostringstream o, e;
    const bool ok = update_from_command_line(config_, "tarvo2-server", o, e);
    out = o.str();
    err = e.str();
    return ok;
  }

  static HttpsServer* server_;
  Signer signer_;
  TempDir folder_;
  Config config_;
};

HttpsServer* Update::server_ = nullptr;

constexpr std::string_view looking = "tarvo2-server 0.3.3: looking for a newer release in owner/tarvo2\n";

TEST_F(Update, InstallsANewerRelease) {
  const std::string archive = archive_bytes("program 0.4.0");
  publish("0.4.0", manifest_text("0.4.0", "linux", archive, sha256_hex(archive)), signer_, archive);
  // A cleanup list naming a leftover file from an earlier update, which the snapshot below shows
  // removed.
  write_file(folder_.path() / install::cleanup_file, "tarvo2-server.old\n");
  write_file(folder_.path() / "tarvo2-server.old", "program 0.3.2");

  const auto newer = newer_release(config_);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(*newer, (Version{0, 4, 0}));

  std::string out, err;
  EXPECT_TRUE(run(out, err)) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, std::string(looking) + "downloading: 100%\n" +
                     "release 0.4.0 is in place: start tarvo2-server again to run it\n");
  // The top folder is stripped, README.txt is added, the program is replaced, and the operator's
  // server-config.json and ip-bans.json keep their contents.
  EXPECT_EQ(snapshot(folder_.path()), (std::vector<std::pair<std::string, std::string>>{
                                          {"README.txt", "read me"},
                                          {"ip-bans.json", "[]"},
                                          {"server-config.json", R"({"moderation_panel_port": "8080"})"},
                                          {"tarvo2-server", "program 0.4.0"},
                                      }));
  EXPECT_EQ(file_mode(folder_.path() / "tarvo2-server"), 0755u);

  // Once installed, the same release is the newest.
  config_.version = Version{0, 4, 0};
  // The 0.4.0 manifest is still published, so an equal version counts as up to date.
  EXPECT_TRUE(run(out, err));
  EXPECT_EQ(out,
            "tarvo2-server 0.4.0: looking for a newer release in owner/tarvo2\n"
            "this is the newest release\n");
}

TEST_F(Update, RefusesAManifestSignedWithAnotherKey) {
  const std::string archive = archive_bytes("program 0.4.0");
  // A fresh Signer has a different key from signer_, so verification fails before any download.
  publish("0.4.0", manifest_text("0.4.0", "linux", archive, sha256_hex(archive)), Signer(), archive);
  const auto before = snapshot(folder_.path());
  std::string out, err;
  EXPECT_FALSE(run(out, err));
  // No progress line: nothing was downloaded.
  EXPECT_EQ(out, looking);
  EXPECT_EQ(err,
            "update failed, nothing changed: the release manifest's signature does not match "
            "this build's update key\n");
  EXPECT_EQ(snapshot(folder_.path()), before);

  const auto check = newer_release(config_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "the release manifest's signature does not match this build's update key");
}

TEST_F(Update, RefusesAnArchiveWithAnotherDigest) {
  const std::string archive = archive_bytes("program 0.4.0");
  const std::string other = archive_bytes("tampered program");
  // The manifest names the digest of a different archive, so the check fails only after the full
  // download.
  publish("0.4.0", manifest_text("0.4.0", "linux", archive, sha256_hex(other)), signer_, archive);
  const auto before = snapshot(folder_.path());
  std::string out, err;
  EXPECT_FALSE(run(out, err));
  EXPECT_EQ(out, std::string(looking) + "downloading: 100%\n");
  EXPECT_EQ(err,
            "update failed, nothing changed: tarvo2-server_0.4.0.zip does not match its "
            "release's SHA-256\n");
  EXPECT_EQ(snapshot(folder_.path()), before);
}

TEST_F(Update, FindsNothingToDo) {
  const std::string archive = archive_bytes("program");
  const std::string digest = sha256_hex(archive);
  // Nothing to do for an equal version, an older one, a newer one with only a windows asset, and a
  // manifest with no asset line at all.
  const std::pair<std::string, std::string> releases[] = {
      {"0.3.3", manifest_text("0.3.3", "linux", archive, digest)},
      {"0.3.2", manifest_text("0.3.2", "linux", archive, digest)},
      {"0.5.0", manifest_text("0.5.0", "windows", archive, digest)},
      {"9.9.9", "tarvo2 release 1\nversion 9.9.9\n"},
  };
  const auto before = snapshot(folder_.path());
  for (const auto& [version, manifest] : releases) {
    publish(version, manifest, signer_, archive);
    std::string out, err;
    EXPECT_TRUE(run(out, err)) << version << ": " << err;
    EXPECT_EQ(out, std::string(looking) + "this is the newest release\n") << version;
    EXPECT_EQ(err, "") << version;
    const auto newer = newer_release(config_);
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_EQ(*newer, std::nullopt) << version;
  }
  EXPECT_EQ(snapshot(folder_.path()), before);
}

TEST_F(Update, NeedsAWritableFolderBeforeDownloading) {
  const std::string archive = archive_bytes("program 0.4.0");
  publish("0.4.0", manifest_text("0.4.0", "linux", archive, sha256_hex(archive)), signer_, archive);
  // The folder is checked before downloading, so no progress line is printed.
  config_.folder = folder_.path() / "missing";
  std::string out, err;
  EXPECT_FALSE(run(out, err));
  EXPECT_EQ(out, looking);
  EXPECT_EQ(err, "update failed, nothing changed: " + config_.folder.string() +
                     " cannot be written to: No such file or directory\n");
}

TEST_F(Update, ReportsABrokenManifest) {
  // A two-number version counts as naming no version.
  server_->put("/owner/tarvo2/releases/latest/download/latest-release.txt", "tarvo2 release 1\nversion 0.4\n");
  std::string out, err;
  EXPECT_FALSE(run(out, err));
  EXPECT_EQ(err, "update failed, nothing changed: the manifest names no version\n");

  // A byte that is not valid text makes the whole manifest refused.
  server_->put("/owner/tarvo2/releases/latest/download/latest-release.txt", "tarvo2 release 1\nversion 0.4.0\n\xff\n");
  EXPECT_FALSE(run(out, err));
  EXPECT_EQ(err, "update failed, nothing changed: the release manifest is not text\n");
}

// Reads the first line written to standard error (file descriptor 2)
// while it is captured, waiting at most 60 seconds.
class StderrLine {
 public:
  // Flushing std::cerr first keeps earlier buffered output out of the pipe; the original
  // descriptor 2 is saved so the destructor can put it back.
  StderrLine() {
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
    std::cerr.flush();
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
  }
  // Restores descriptor 2 before closing the pipe so later output reaches the real standard error.
  ~StderrLine() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // Polls in 100 ms steps and reads one byte at a time until a newline. Because this object still
  // holds the write end, the pipe never reaches end of file, so without a line only the 60-second
  // deadline ends the loop. The appended marker makes that case fail any comparison.
  std::string read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(pipe_[0], &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line + "<no end of line>";
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// Leftovers from an earlier update, namely the old program, the cleanup list and a partial
// download, must all be removed by the announcement call.
TEST_F(Update, AnnouncesANewerReleaseInTheBackground) {
  const std::string archive = archive_bytes("program 0.4.0");
  publish("0.4.0", manifest_text("0.4.0", "linux", archive, sha256_hex(archive)), signer_, archive);
  write_file(folder_.path() / "tarvo2-server.old", "program 0.3.2");
  write_file(folder_.path() / install::cleanup_file, "tarvo2-server.old\n");
  write_file(folder_.path() / install::part_file, "partial");
  std::string line;
  {
    StderrLine capture;
    announce_newer_release(config_, "tarvo2-server");
    // The folder is tidied before the call returns.
    EXPECT_FALSE(fs::exists(folder_.path() / "tarvo2-server.old"));
    EXPECT_FALSE(fs::exists(folder_.path() / install::cleanup_file));
    EXPECT_FALSE(fs::exists(folder_.path() / install::part_file));
    // The line is read after the call returns, waiting up to the deadline if it has not been
    // written yet.
    line = capture.read_line();
  }
  EXPECT_EQ(line, "release 0.4.0 is out (this is 0.3.3): stop the server and run tarvo2-server --update");
  // Announcing never installs: the program is unchanged.
  EXPECT_EQ(read_file(folder_.path() / "tarvo2-server"), "program 0.3.3");

  {
    StderrLine capture;
    Config offline = config_;
    // Port 1 on loopback, where the request is expected to fail; the message starts with the
    // manifest URL it tried.
    offline.host = "https://127.0.0.1:1";
    announce_newer_release(offline, "tarvo2-server");
    line = capture.read_line();
  }
  EXPECT_TRUE(
      line.starts_with("update check failed: "
                       "https://127.0.0.1:1/owner/tarvo2/releases/latest/download/latest-release.txt: "))
      << line;

  // Without a configuration nothing happens at all.
  announce_newer_release(std::nullopt, "tarvo2-server");
}

}  // namespace
}  // namespace tarvo2::update
