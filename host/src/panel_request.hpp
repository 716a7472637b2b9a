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

namespace tarvo2::host::panel {

// One request of a panel thread to the loop, carrying its own one-shot
// reply channel; an answer the panel no longer waits for is dropped with
// the channel.
struct Request {
  // Answered with one core::panel::View.
  struct View {
    channel::Sender<core::panel::View> reply;
  };
  // Answered with the one-line answer text and what the action hit.
  struct Act {
    core::panel::Action action;
    channel::Sender<core::panel::Outcome> reply;
  };
  // Answered with one core::stats::Stats.
  struct Stats {
    channel::Sender<core::stats::Stats> reply;
  };
  std::variant<View, Act, Stats> kind;
};

}  // namespace tarvo2::host::panel
