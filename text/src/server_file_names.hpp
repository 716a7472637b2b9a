// The names of the server folder's files, in one place for every layer that
// reads, writes, keeps out of an update or names them.
#pragma once

#include <string_view>

namespace tarvo2::text::server_file_names {

// The settings: panel port, metrics listener, subnet cap, Agones.
inline constexpr std::string_view settings = "server-config.json";
// The moderation panel's admin key.
inline constexpr std::string_view panel_key = "moderation-key.txt";
// The two ban lists.
inline constexpr std::string_view ip_bans = "ip-bans.json";
inline constexpr std::string_view chat_shadowbans = "chat-shadowbans.json";
// The chat filter's word list.
inline constexpr std::string_view word_list = "badwords.txt";
// The panel's named moderators and their key hashes.
inline constexpr std::string_view moderators = "moderators.json";
// The trail of every moderation action.
inline constexpr std::string_view moderation_log = "moderation-log.jsonl";

}  // namespace tarvo2::text::server_file_names
