// Two endpoints of one connection over a link the input controls: each
// datagram either side sends is lost, delivered, delivered twice or held
// back and delivered later, out of order. Checks: nothing either side
// receives breaks the rules, and once the link turns clean every reliable
// message arrives whole, once, in the order it was sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <vector>

#include "endpoint_fixture.hpp"

using namespace tarvo2;

namespace {

struct Link {
  std::deque<protocol::codec::Bytes> held;

  // Passes `out` through the link into `to` as the input decides; clean
  // links deliver everything, held datagrams first.
  void carry(FuzzedDataProvider* in, std::vector<protocol::codec::Bytes>& out, protocol::transport::Endpoint& to,
             protocol::transport::Instant now) {
    std::vector<protocol::codec::Bytes> deliver;
    if (!in) {
      for (auto& d : held) deliver.push_back(std::move(d));
      held.clear();
    }
    for (auto& d : out) {
      switch (in ? in->ConsumeIntegralInRange<int>(0, 4) : 1) {
        case 0: break;  // lost
        case 1: deliver.push_back(std::move(d)); break;
        case 2:
          deliver.push_back(d);
          deliver.push_back(std::move(d));
          break;
        default: held.push_back(std::move(d)); break;
      }
    }
    out.clear();
    if (in && !held.empty() && in->ConsumeBool()) {
      const auto at = in->ConsumeIntegralInRange<std::size_t>(0, held.size() - 1);
      deliver.push_back(std::move(held[at]));
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (const auto& d : deliver) {
      auto result = to.receive_datagram(d, now);
      // Everything here was sealed by the other end: it opens (or is a
      // replay) and never breaks the rules.
      FUZZ_CHECK(result.has_value());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto now = fuzz::start_time();
  protocol::transport::Endpoint server(
      fuzz::connection_id,
      protocol::crypto::Session::from_keys(protocol::crypto::Role::server, fuzz::test_key(0xB2), fuzz::test_key(0xA1)),
      now);
  protocol::transport::Endpoint client(
      fuzz::connection_id,
      protocol::crypto::Session::from_keys(protocol::crypto::Role::client, fuzz::test_key(0xA1), fuzz::test_key(0xB2)),
      now);
  std::vector<protocol::codec::Bytes> sent;
  std::vector<protocol::codec::Bytes> received;
  Link up, down;
  std::vector<protocol::codec::Bytes> out;

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    if (in.ConsumeBool()) {
      const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 3000);
      protocol::codec::Bytes m(n, static_cast<std::uint8_t>(sent.size()));
      for (std::size_t i = 0; i < n; i += 97) m[i] = static_cast<std::uint8_t>(i);
      client.send_reliable(m);
      sent.push_back(std::move(m));
    }
    if (in.ConsumeBool())
      client.send_unreliable(protocol::codec::Bytes(in.ConsumeIntegralInRange<std::size_t>(0, 1164), 0x55));
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 250));
    client.poll(now, out);
    up.carry(&in, out, server, now);
    server.poll(now, out);
    down.carry(&in, out, client, now);
    while (auto m = server.take_reliable()) received.push_back(std::move(*m));
    while (auto m = server.take_unreliable()) FUZZ_CHECK(m->size() <= protocol::transport::max_unreliable);
    FUZZ_CHECK(received.size() <= sent.size());
  }

  // The link turns clean: everything still owed arrives.
  for (int round = 0; round < 200 && (received.size() < sent.size() || !client.pending.empty()); ++round) {
    now += std::chrono::milliseconds(700);
    client.poll(now, out);
    up.carry(nullptr, out, server, now);
    server.poll(now, out);
    down.carry(nullptr, out, client, now);
    while (auto m = server.take_reliable()) received.push_back(std::move(*m));
  }
  FUZZ_CHECK(received == sent);
  FUZZ_CHECK(client.pending.empty());
  fuzz::check_invariants(server, now);
  fuzz::check_invariants(client, now);
  return 0;
}
