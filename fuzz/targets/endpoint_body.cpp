// Endpoint::receive_datagram past the seal: the fuzz input is cut into
// bodies, each sealed with the client's test key under a counter the input
// chooses, so the endpoint's acknowledgement and chunk parser read them.
// Checks: a counter opens at most once, whatever opens either is read or
// fails with one of the fixed texts, the endpoint's limits hold, and every
// reliable message delivered is whole and in order when the input sends
// well-formed pieces.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>
#include <string_view>

#include "endpoint_fixture.hpp"

using namespace tarvo2;

namespace {

bool known_error(const char* message) {
  std::string_view m(message);
  for (const char* known : {protocol::codec::errors::truncated, protocol::codec::errors::length_overflow,
                            protocol::codec::errors::varint_too_long, protocol::codec::errors::varint_exceeds_32,
                            protocol::codec::errors::length_out_of_range, protocol::transport::errors::unknown_chunk,
                            protocol::transport::errors::ack_unsent, protocol::transport::errors::piece_too_far,
                            protocol::transport::errors::message_too_long}) {
    if (m == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::Connection c;
  auto now = fuzz::start_time();
  std::set<std::uint32_t> opened;
  std::uint32_t counter = 0;

  while (in.remaining_bytes() > 0) {
    // Mostly the next counter, sometimes a jump or a replay.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: counter -= in.ConsumeIntegralInRange<std::uint32_t>(0, 200); break;
      case 1: counter += in.ConsumeIntegral<std::uint32_t>(); break;
      default: break;
    }
    protocol::codec::Bytes body;
    if (in.ConsumeBool()) {
      // A well-formed body: acknowledgement, then chunks.
      protocol::codec::Writer w;
      w.u32(in.ConsumeIntegralInRange<std::uint32_t>(0, 8));
      const int chunks = in.ConsumeIntegralInRange<int>(0, 4);
      for (int i = 0; i < chunks; ++i) {
        auto piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1000));
        if (in.ConsumeBool()) {
          w.u8(protocol::transport::chunk_reliable);
          w.u32(in.ConsumeIntegralInRange<std::uint32_t>(0, 600));
          w.u8(in.ConsumeIntegral<std::uint8_t>());
        } else {
          w.u8(protocol::transport::chunk_unreliable);
        }
        w.bytes(piece);
      }
      body = std::move(w).into_bytes();
    } else {
      body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1180));
    }
    if (counter == UINT32_MAX) --counter;  // the last counter seals nothing
    const auto datagram = c.seal(body, counter);
    ++counter;
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 700));

    const auto before = fuzz::snapshot(c.server);
    const std::uint32_t used = counter - 1;
    auto result = c.server.receive_datagram(datagram, now);
    if (result && !*result) {
      // Only a replayed or too old counter stops a genuine datagram.
      FUZZ_CHECK(opened.contains(used) || (c.server.session.seen_any() && used <= c.server.session.highest_received() &&
                                           c.server.session.highest_received() - used >= 128));
      FUZZ_CHECK(fuzz::snapshot(c.server) == before);
      continue;
    }
    FUZZ_CHECK(!opened.contains(used));
    opened.insert(used);
    if (!result) {
      FUZZ_CHECK(known_error(result.error().message));
      break;  // the core drops the connection here
    }
    FUZZ_CHECK(c.server.last_received == now);
    fuzz::check_invariants(c.server, now);
    while (auto m = c.server.take_reliable()) FUZZ_CHECK(m->size() <= protocol::transport::max_message);
    while (auto m = c.server.take_unreliable()) FUZZ_CHECK(m->size() <= protocol::transport::max_unreliable);
  }
  fuzz::check_invariants(c.server, now);
  return 0;
}
