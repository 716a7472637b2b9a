// tarvo2-server: the dedicated multiplayer server.
//
//   tarvo2-server [ip:port | ip | :port] [--update] [--help] [--version]
//   tarvo2-server --add-moderator NAME | --remove-moderator NAME
#include <cstdio>
#include <span>
#include <string>
#include <variant>

#include "arguments.hpp"
#include "bind_address.hpp"
#include "build_settings.hpp"
#include "crypto.hpp"
#include "loop.hpp"
#include "moderators.hpp"
#include "server_file_names.hpp"
#include "stop_signals.hpp"
#include "updater.hpp"

int main(int argc, char** argv) {
  namespace settings = tarvo2::build_settings;
  namespace arguments = tarvo2::host::arguments;

  // An invalid build key is not reported: the all-zero key is used, and
  // clients of another build are refused by the connect check.
  auto build =
      tarvo2::protocol::crypto::Build::from_hex(settings::build_key).value_or(tarvo2::protocol::crypto::Build());

  const arguments::Command command =
      arguments::parse_command_line(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));

  if (std::holds_alternative<arguments::Help>(command)) {
    std::fputs(arguments::help_text(settings::program_name).c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<arguments::Version>(command)) {
    std::fputs(arguments::version_text(settings::program_name, settings::version, build.id()).c_str(), stdout);
    return 0;
  }

  if (const auto* moderator = std::get_if<arguments::Moderator>(&command)) {
    const auto moderators = tarvo2::host::moderation::folder() / tarvo2::text::server_file_names::moderators;
    const auto done = tarvo2::host::moderation::moderator_command(moderator->add, moderator->name, moderators);
    std::fputs(done.text.c_str(), done.ok ? stdout : stderr);
    return done.ok ? 0 : 1;
  }

  auto config = tarvo2::update::Config::for_build(settings::update_key, settings::release_repository, settings::version,
                                                  settings::program_name);
  if (std::holds_alternative<arguments::Update>(command))
    return tarvo2::update::update_from_command_line(config, settings::program_name) ? 0 : 1;

  // Before any thread starts, so that every thread leaves the stop signals
  // to the handlers.
  if (auto installed = tarvo2::host::stop_signals::install(); !installed) {
    std::fprintf(stderr, "dedicated server failed: %s\n", installed.error().c_str());
    return 1;
  }

  tarvo2::update::announce_newer_release(config, settings::program_name);

  const auto& run = std::get<arguments::Run>(command);
  auto bind = tarvo2::host::parse_bind(run.address);
  if (!bind) {
    std::fprintf(stderr, "usage: tarvo2-server [ip:port | ip | :port]\n");
    return 1;
  }

  auto served = tarvo2::host::run(*bind, build.key(), run.ignored);
  if (served) return 0;
  std::fprintf(stderr, "dedicated server failed: %s\n", served.error().c_str());
  return 1;
}
