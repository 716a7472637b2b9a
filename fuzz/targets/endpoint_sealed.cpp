// Endpoint::receive_datagram on an established session, fed what an attacker
// can send without the keys: arbitrary bytes, and genuine datagrams of the
// connection that were cut, extended or had bits flipped. None of them may
// open, and one that does not open changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include "endpoint_fixture.hpp"

using namespace tarvo2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::Connection c;
  auto now = fuzz::start_time();

  while (in.remaining_bytes() > 0) {
    protocol::codec::Bytes datagram;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:  // arbitrary bytes
        datagram = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1300));
        break;
      case 1: {  // a genuine datagram, then damaged
        auto body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
        datagram = c.seal(body, in.ConsumeIntegral<std::uint32_t>());
        const auto at = in.ConsumeIntegralInRange<std::size_t>(0, datagram.size() - 1);
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
          case 0: datagram[at] ^= static_cast<std::uint8_t>(1u << in.ConsumeIntegralInRange<int>(0, 7)); break;
          case 1: datagram.resize(at); break;
          case 2: datagram.push_back(in.ConsumeIntegral<std::uint8_t>()); break;
        }
        break;
      }
      case 2: {  // the first bytes of the layout kept, the rest arbitrary
        datagram = {protocol::transport::magic0, protocol::transport::magic1, protocol::transport::protocol_version,
                    static_cast<std::uint8_t>(protocol::transport::Kind::data)};
        for (int i = 0; i < 4; ++i) datagram.push_back(static_cast<std::uint8_t>(fuzz::connection_id >> (8 * i)));
        auto rest = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1300));
        datagram.insert(datagram.end(), rest.begin(), rest.end());
        break;
      }
    }
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 1000));

    const auto before = fuzz::snapshot(c.server);
    auto result = c.server.receive_datagram(datagram, now);
    FUZZ_CHECK(result.has_value() && !*result);
    FUZZ_CHECK(fuzz::snapshot(c.server) == before);

    // The same bytes as the other datagram kinds the core reads.
    (void)protocol::transport::parse_header(datagram);
    (void)protocol::transport::parse_connect(datagram);
    (void)protocol::transport::parse_accept(datagram);
    (void)protocol::transport::parse_reject(datagram);
    (void)protocol::transport::read_token(datagram);
    (void)protocol::transport::read_connection_id(datagram);
    FUZZ_CHECK(!c.server.open_disconnect(datagram).has_value());
  }
  fuzz::check_invariants(c.server, now);
  return 0;
}
