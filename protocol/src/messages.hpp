// Game protocol: every message a game client sends to the server
// (`ClientMessage`, client_messages.hpp) and every message the server sends
// back (`ServerMessage`, server_messages.hpp), with the records inside them
// (message_records.hpp). Include this header for both directions.
//
// A message is one endpoint payload: a tag byte, then the kind's fields in a
// fixed order, written with the binary codec, nothing after the last field.
// Both directions decode and encode, so the project's own client speaks the
// whole protocol with the same code the server uses.
#pragma once

#include "client_messages.hpp"
#include "server_messages.hpp"
