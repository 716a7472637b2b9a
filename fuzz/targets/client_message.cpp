// ClientMessage::decode on any payload, with a round-trip oracle: whatever
// decodes re-encodes to bytes that decode to the same message, and encoding
// that message again gives the same bytes. The same for ServerMessage, which
// the project's own client reads from a server.
#include <cstdint>

#include "fuzz_support.hpp"
#include "messages.hpp"

using namespace tarvo2;

namespace {

// `exact`: the message survives re-encoding unchanged. Messages from a
// server may hold longer lists than the encoder writes (it caps the lobby
// list), so for them the first re-encoding is the fixed point.
template <class Message>
void round_trip(protocol::codec::ByteView payload, bool exact) {
  auto decoded = Message::decode(payload);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().message != nullptr);
    return;
  }
  const protocol::codec::Bytes encoded = decoded->encode();
  FUZZ_CHECK(!encoded.empty() && encoded[0] == decoded->tag());
  auto again = Message::decode(encoded);
  FUZZ_CHECK(again.has_value());
  if (exact) FUZZ_CHECK(*again == *decoded);
  FUZZ_CHECK(again->encode() == encoded);
  FUZZ_CHECK(Message::decode(again->encode()) == again);
  // The encoder writes the shortest forms, never more than what was read.
  FUZZ_CHECK(encoded.size() <= payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = fuzz::bytes(data, size);
  round_trip<protocol::ClientMessage>(payload, true);
  round_trip<protocol::ServerMessage>(payload, false);
  // The validators the core applies to decoded texts.
  const auto text = fuzz::text(data, size);
  (void)protocol::valid_nickname(text);
  (void)protocol::valid_chat(text);
  return 0;
}
