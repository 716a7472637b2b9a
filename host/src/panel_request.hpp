// The requests of the moderation panel to the server loop.
//
// The panel's threads never touch the server core. Everything they need from
// it travels as a `panel::Request` over one unbounded channel to the loop,
// each request carrying its own one-shot reply channel; the panel waits at
// most two seconds for the answer.
#pragma once

#include <variant>

#include "channel.hpp"
#include "panel_records.hpp"

namespace tarvo2::panel {

// One request of a panel thread to the loop, carrying its own one-shot
// reply channel; an answer the panel no longer waits for is dropped with
// the channel.
struct Request {
  // Answered with one panel::View.
  struct View {
    channel::Sender<panel::View> reply;
  };
  // Answered with the one-line answer text and what the action hit.
  struct Act {
    Action action;
    channel::Sender<Outcome> reply;
  };
  // Answered with one stats::Stats.
  struct Stats {
    channel::Sender<stats::Stats> reply;
  };
  std::variant<View, Act, Stats> kind;
};

}  // namespace tarvo2::panel
