// The ban-list reader: the input is written as the list's file and read by
// BanFile::refresh, as after a hand edit. Checks: a list that reads is saved
// and reads back to the same entries; a file that does not read keeps the
// bans in force; every entry is a canonical address; the server's other
// settings files read through the same helpers (panel port, panel key), and
// addresses read back as they are written.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ban_file.hpp"
#include "fuzz_support.hpp"
#include "json.hpp"
#include "panel_key.hpp"
#include "server_files.hpp"
#include "utf8.hpp"

using namespace tarvo2;
namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  static const fs::path folder = fuzz::scratch_folder("bans");
  return folder;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  FUZZ_CHECK(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto content = fuzz::text(data, size);
  const fs::path path = scratch() / "ip-bans.json";

  // A list with bans in force, then the file replaced by the input.
  host::moderation::BanFile list(path);
  write_file(path, "{\"10.0.0.1\": \"first\", \"::ffff:10.0.0.2\": \"second\"}");
  FUZZ_CHECK(list.refresh().has_value());
  FUZZ_CHECK(list.size() == 2);
  const auto in_force = list.iter();
  write_file(path, content);
  // The stamp must differ from the first file's even when the sizes agree.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  auto line = list.refresh();
  FUZZ_CHECK(line.has_value() && line->starts_with(path.string()));

  const auto read = host::moderation::read_text(path);
  const bool reads = read && *read && text::json::object(**read).has_value();
  if (!reads) {
    FUZZ_CHECK(list.iter() == in_force);
  } else {
    for (const auto& [ip, name] : list.iter()) FUZZ_CHECK(ip == ip.canonical());
    // What the server writes reads back the same.
    const auto entries = list.iter();
    FUZZ_CHECK(list.save().has_value());
    host::moderation::BanFile reread(path);
    FUZZ_CHECK(reread.refresh().has_value());
    FUZZ_CHECK(reread.iter() == entries);
    FUZZ_CHECK(reread.text() == list.text());
  }
  FUZZ_CHECK(!list.refresh().has_value());  // nothing changed since

  // The settings file and the panel key file read through the same helpers.
  write_file(path, content);
  auto port = host::moderation::panel_port(path);
  if (port && *port) FUZZ_CHECK(**port != 0);
  auto key = host::moderation::PanelKey::read(path);
  if (key) {
    const auto trimmed = text::trim_unicode(content.starts_with("\xEF\xBB\xBF") ? content.substr(3) : content);
    FUZZ_CHECK(key->matches(trimmed));
  }
  (void)host::moderation::PanelKey::from_text(content);

  // The address reader behind the list's keys: what it reads it writes in
  // a form that reads back the same.
  if (content.find('\0') == std::string_view::npos) {
    if (auto ip = protocol::IpAddress::parse(content)) {
      const auto written = ip->to_string();
      FUZZ_CHECK(protocol::IpAddress::parse(written) == ip);
      FUZZ_CHECK(ip->canonical().canonical() == ip->canonical());
    }
  }
  return 0;
}
