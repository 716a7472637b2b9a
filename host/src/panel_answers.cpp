/*
 * Answers the panel's queued requests on the loop's side. Views and stats are read from the core
 * and sent straight back. An action first reloads both ban lists from the server folder. The core
 * then builds the edit, each changed list is written to its file, and the core concludes with the
 * write results before the reply goes out. Every reply uses try_send, so answering never waits on
 * the panel.
 */
#include "panel_answers.hpp"

#include <utility>

namespace tarvo2::host {

void answer_panel_request(ServerFolder& folder, core::ServerCore& core, panel::Request&& request, core::Instant now) {
  // A panel that stopped waiting is ignored: its answer is dropped.
  if (auto* view = std::get_if<panel::Request::View>(&request.kind)) {
    view->reply.try_send(core.moderation_view(now));
    return;
  }
  if (auto* stats = std::get_if<panel::Request::Stats>(&request.kind)) {
    stats->reply.try_send(core.stats());
    return;
  }
  // View and Stats returned above; std::get throws std::bad_variant_access for any kind that is
  // not Act.
  auto& act = std::get<panel::Request::Act>(request.kind);
  folder.refresh_bans(core, now);  // the action works on the lists as they are on disk
  core::moderation::BanEdit edit = core.act(act.action);
  core::moderation::BanWrites written;
  written.reserve(edit.writes.size());
  // Each write goes to the file of its list: ip_bans to the IP ban file, any other kind to the
  // shadowban file. The results stay in the order of edit.writes.
  for (core::moderation::BanEdit::Write& write : edit.writes) {
    moderation::BanFile& file =
        write.list == core::moderation::BanKind::ip_bans ? folder.ip_bans() : folder.shadowbans();
    written.push_back(file.replace(std::move(write.content)));
  }
  // conclude gets the edit together with what each write returned; the hits are built from the
  // edit's pieces afterwards, so their names and players are moved out only then.
  core::panel::Outcome outcome{core.conclude(edit, written, now), {}};
  outcome.hits.reserve(edit.pieces.size());
  for (core::moderation::BanEdit::Piece& piece : edit.pieces) {
    outcome.hits.push_back(core::panel::Hit{piece.address, std::move(piece.name), std::move(piece.players)});
  }
  act.reply.try_send(std::move(outcome));
}

void answer_panel_requests(channel::Receiver<panel::Request>& requests, ServerFolder& folder, core::ServerCore& core,
                           core::Instant now) {
  // Takes requests until try_receive comes back empty, never waiting, and answers them in queue
  // order, all with the same `now`.
  while (std::optional<panel::Request> request = requests.try_receive()) {
    answer_panel_request(folder, core, std::move(*request), now);
  }
}

}  // namespace tarvo2::host
