// A moderation action between the core and the host: the core changes its
// ban lists in memory and hands back each list as it stood after each
// change; the host writes them to their files in that order and hands the
// results back, and the core then logs, closes banned connections and
// words the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "ban_list.hpp"

namespace tarvo2::core::moderation {

enum class BanKind : std::uint8_t { chat_shadowbans, ip_bans };

struct BanEdit {
  // One list to write: the whole list after one change.
  struct Write {
    BanKind list;
    BanList content;
  };
  // One piece of the answer, in answer order: a change with its write, or
  // a fixed text (nothing changed).
  struct Piece {
    std::optional<std::size_t> write;  // index into `writes`
    protocol::IpAddress address;
    std::string text;  // the change done, or the whole fixed text
    // For a change, the answer's note of the other signed-in players it
    // hit (", and so are ... (same address)"); the log line leaves it out.
    std::string also;
    // The name the address was ticked under (a ban) or listed under (a
    // lift; empty when it was not listed), and every player signed in on
    // the address: the moderation log records them.
    std::string name;
    std::vector<std::string> players;
  };

  std::vector<Write> writes;
  std::vector<Piece> pieces;
  bool closes_banned = false;  // an IP ban: close what it covers
};

// The result of writing each of an edit's lists, in the same order.
using BanWrites = std::vector<std::expected<void, std::string>>;

}  // namespace tarvo2::core::moderation
