// Lint of the packaging recipes that the tests cannot run here: the
// container image (no container runtime runs on the build machines), the
// systemd unit and the Agones manifests. Each check names a mistake that
// would break the image or the unit for an operator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace {

std::string read(const std::string& relative) {
  std::ifstream in(std::string(TARVO2_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Instruction {
  std::string keyword;  // upper case
  std::string rest;
};

// Instructions in order: comments and blank lines dropped, continued lines
// joined.
std::vector<Instruction> instructions(const std::string& text) {
  std::vector<Instruction> out;
  std::istringstream in(text);
  std::string line, pending;
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      if (pending.empty()) continue;
      if (first != std::string::npos) continue;  // a comment inside a continued instruction
    }
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    pending += line;
    auto start = pending.find_first_not_of(" \t");
    auto space = pending.find(' ', start);
    Instruction i{pending.substr(start, space - start), space == std::string::npos ? "" : pending.substr(space + 1)};
    for (char& c : i.keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(i);
    pending.clear();
  }
  return out;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string run(const std::string& command, int& status) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    status = -1;
    return {};
  }
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

TEST(Packaging, ContainerfileBuildsOnDebian12AndRunsUnprivileged) {
  auto all = instructions(read("packaging/Containerfile"));
  ASSERT_FALSE(all.empty());

  // Stages, and the arguments declared before the first one.
  std::map<std::string, std::string> global_args;
  std::vector<std::string> stages;  // "AS" names, "" for unnamed
  std::vector<std::string> bases;   // the image of each stage
  std::size_t final_stage = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& ins = all[i];
    if (ins.keyword == "ARG" && stages.empty()) {
      auto eq = ins.rest.find('=');
      global_args[ins.rest.substr(0, eq)] = eq == std::string::npos ? "" : ins.rest.substr(eq + 1);
    }
    if (ins.keyword == "FROM") {
      std::string image = ins.rest.substr(0, ins.rest.find(' '));
      if (image.starts_with("${") && image.ends_with("}")) image = global_args[image.substr(2, image.size() - 3)];
      // Debian 12 slim by a dated tag (a digest may follow), the same for
      // every stage: the run stage's libraries are those the build linked.
      EXPECT_TRUE(
          std::regex_match(image, std::regex(R"((.*/)?debian:bookworm-20[0-9]{6}-slim(@sha256:[0-9a-f]{64})?)")))
          << "stage base: " << ins.rest;
      if (!bases.empty()) {
        EXPECT_EQ(image, bases.front()) << "every stage starts from the same base";
      }
      bases.push_back(image);
      auto as = ins.rest.find(" AS ");
      stages.push_back(as == std::string::npos ? "" : ins.rest.substr(as + 4));
      final_stage = i;
    }
  }
  ASSERT_GE(stages.size(), 2u) << "multi-stage: a build stage and a run stage";

  std::string user, volume, workdir, expose, healthcheck, entrypoint;
  bool copies_from_build = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& ins = all[i];
    if (ins.keyword == "COPY" && contains(ins.rest, "--from=")) {
      auto at = ins.rest.find("--from=") + 7;
      std::string from = ins.rest.substr(at, ins.rest.find(' ', at) - at);
      EXPECT_NE(std::find(stages.begin(), stages.end(), from), stages.end()) << "COPY from unknown stage " << from;
      copies_from_build |= i > final_stage;
    }
    if (i <= final_stage) continue;
    if (ins.keyword == "USER") user = ins.rest;
    if (ins.keyword == "VOLUME") volume = ins.rest;
    if (ins.keyword == "WORKDIR") workdir = ins.rest;
    if (ins.keyword == "EXPOSE") expose += ins.rest + " ";
    if (ins.keyword == "HEALTHCHECK") healthcheck = ins.rest;
    if (ins.keyword == "ENTRYPOINT") entrypoint = ins.rest;
  }
  EXPECT_TRUE(copies_from_build) << "the run stage takes the programs from the build stage";

  // The run stage holds libraries only: no compiler, no headers, no
  // recommended extras, no package lists left behind.
  std::string build_stage_args, build_command, run_installs;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& ins = all[i];
    if (i < final_stage && ins.keyword == "ARG") build_stage_args += ins.rest + "\n";
    if (i < final_stage && ins.keyword == "RUN" && contains(ins.rest, "cmake -S")) build_command = ins.rest;
    if (i > final_stage && ins.keyword == "RUN" && contains(ins.rest, "apt-get install")) run_installs += ins.rest;
  }
  ASSERT_FALSE(run_installs.empty());
  EXPECT_TRUE(contains(run_installs, "--no-install-recommends")) << run_installs;
  EXPECT_TRUE(contains(run_installs, "rm -rf /var/lib/apt/lists/*")) << run_installs;
  for (const char* tool : {"-dev ", "-dev\t", "build-essential", "cmake", "g++", "gcc", "ninja"})
    EXPECT_FALSE(contains(run_installs + " ", tool)) << tool << " in the run stage: " << run_installs;
  // The build key is a build argument of the build stage, handed to CMake.
  EXPECT_TRUE(contains(build_stage_args, "TARVO2_BUILD_KEY=")) << build_stage_args;
  EXPECT_TRUE(contains(build_command, "-DTARVO2_BUILD_KEY=\"${TARVO2_BUILD_KEY}\"")) << build_command;
  ASSERT_FALSE(user.empty()) << "the run stage must set a USER";
  EXPECT_FALSE(user.starts_with("root") || user.starts_with("0")) << user;
  EXPECT_FALSE(workdir.empty());
  EXPECT_TRUE(contains(volume, "\"" + workdir + "\"")) << "the server folder (working directory) is the volume";
  EXPECT_TRUE(contains(expose, "32082/udp")) << expose;

  // The exposed panel port is the one the image's server-config.json names.
  std::string config = read("dist/server-config.json");
  auto colon = config.find(':', config.find("moderation_panel_port"));
  ASSERT_NE(colon, std::string::npos);
  std::string panel_port = std::to_string(std::stoi(config.substr(colon + 1)));
  EXPECT_TRUE(contains(expose, panel_port + "/tcp")) << expose;

  EXPECT_TRUE(contains(healthcheck, "CMD"));
  EXPECT_TRUE((contains(healthcheck, "tarvo2-bot") && contains(healthcheck, "check")) ||
              contains(healthcheck, "/metrics"))
      << healthcheck;
  // Exec form: the server is process 1 and gets SIGTERM itself.
  EXPECT_TRUE(entrypoint.starts_with("[") && contains(entrypoint, "tarvo2-server")) << entrypoint;
}

// Every alert rule is exercised by the promtool tests (which the metrics
// tests run), and none is tied to the job name one operator happened to
// choose in prometheus.yml.
TEST(Packaging, EveryAlertRuleHasATestAndNamesNoJob) {
  const std::string rules = read("packaging/prometheus/tarvo2-alerts.yml");
  const std::string tests = read("packaging/prometheus/tarvo2-alerts_test.yml");
  std::vector<std::string> alerts;
  const std::regex alert(R"(\n\s*- alert:\s*(\S+))");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), alert); it != std::sregex_iterator(); ++it)
    alerts.push_back((*it)[1]);
  ASSERT_FALSE(alerts.empty());
  for (const auto& name : alerts) {
    const std::regex fires("alertname: " + name + R"(\s*\n\s*exp_alerts:\s*\n\s*- exp_labels:)");
    EXPECT_TRUE(std::regex_search(tests, fires)) << name << ": no promtool test in which it fires";
  }
  const std::regex expr(R"(\n\s*expr:([^\n]*))");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), expr); it != std::sregex_iterator(); ++it)
    EXPECT_FALSE(std::regex_search((*it)[1].str(), std::regex(R"(\bjob\s*(=|!=|=~|!~)\s*")"))) << (*it)[1];
}

// podman and buildah read .containerignore, docker reads .dockerignore: one
// list kept twice, which leaves the build trees and the history out.
TEST(Packaging, BothIgnoreFilesKeepTheSameBuildContext) {
  const std::string containerignore = read(".containerignore");
  EXPECT_EQ(read(".dockerignore"), containerignore);
  std::istringstream lines(containerignore);
  std::vector<std::string> patterns;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') patterns.push_back(line);
  for (const char* needed : {".git", "build*/"})
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), needed), patterns.end()) << needed;
}

TEST(Packaging, SystemdUnitIsANotifyServiceWithWatchdogAndFilter) {
  std::string unit = read("packaging/tarvo2-server.service");
  for (const char* line :
       {"\nType=notify\n", "\nWatchdogSec=", "\nSystemCallFilter=@system-service\n", "\nRestart=on-failure\n"})
    EXPECT_TRUE(contains(unit, line)) << line;
  // sd_notify needs a unix socket.
  auto families = unit.find("\nRestrictAddressFamilies=");
  ASSERT_NE(families, std::string::npos);
  EXPECT_TRUE(contains(unit.substr(families, unit.find('\n', families + 1) - families), "AF_UNIX"));

  int status = 0;
  run("command -v systemd-analyze", status);
  if (status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // systemd's own parser: unknown keys and bad values are reported. The
  // program need not exist here, so ExecStart points at /bin/true.
  tarvo2::harness::TempFolder folder("tarvo2-unit");
  std::string copy = unit;
  for (std::size_t at; (at = copy.find("/opt/tarvo2-server/tarvo2-server")) != std::string::npos;)
    copy.replace(at, 32, "/bin/true");
  auto path = folder.file("tarvo2-server.service");
  tarvo2::harness::write_file(path, copy);
  std::string out = run("systemd-analyze verify --man=no '" + path.string() + "'", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

TEST(Packaging, AgonesManifestsDeclareTheGamePortAndHealth) {
  for (const char* file : {"packaging/agones/gameserver.yaml", "packaging/agones/fleet.yaml"}) {
    std::string text = read(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_TRUE(contains(text, "apiVersion: agones.dev/v1")) << file;
    for (const char* part : {"containerPort: 32082", "protocol: UDP",
                             "health:", "periodSeconds:", "resources:", "initialCapacity: 512", "runAsNonRoot: true"})
      EXPECT_TRUE(contains(text, part)) << file << ": " << part;
    EXPECT_FALSE(contains(text, "\t")) << file << ": YAML forbids tabs in indentation";
  }
  EXPECT_TRUE(contains(read("packaging/agones/gameserver.yaml"), "kind: GameServer"));
  EXPECT_TRUE(contains(read("packaging/agones/fleet.yaml"), "kind: Fleet"));
}

}  // namespace
