// tarvo2-server: the dedicated multiplayer server.
//
//   tarvo2-server [ip:port | ip | :port] [--update]
#include <cstdio>
#include <optional>
#include <string_view>

#include "build_settings.hpp"
#include "command_line.hpp"
#include "crypto.hpp"
#include "loop.hpp"
#include "updater.hpp"

int main(int argc, char** argv) {
  namespace settings = tarvo2::build_settings;

  // An invalid build key is not reported: the all-zero key is used, and
  // clients of another build are refused by the connect check.
  auto build = tarvo2::crypto::Build::from_hex(settings::build_key).value_or(tarvo2::crypto::Build());

  auto config = tarvo2::update::Config::for_build(settings::update_key, settings::release_repository,
                                                  settings::version, settings::program_name);

  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--update")
      return tarvo2::update::update_from_command_line(config, settings::program_name) ? 0 : 1;
  }

  tarvo2::update::announce_newer_release(config, settings::program_name);

  // The first argument after the program's name that does not begin with
  // "--" is the address; other "--" arguments are ignored.
  std::optional<std::string_view> address;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (!arg.starts_with("--")) {
      address = arg;
      break;
    }
  }

  auto bind = tarvo2::server::parse_bind(address);
  if (!bind) {
    std::fprintf(stderr, "usage: tarvo2-server [ip:port | ip | :port]\n");
    return 1;
  }

  std::string error = tarvo2::server::run(*bind, build.key());
  std::fprintf(stderr, "dedicated server failed: %s\n", error.c_str());
  return 1;
}
