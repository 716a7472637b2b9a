// Session sealing and the endpoint's per-datagram work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "codec.hpp"
#include "crypto.hpp"
#include "endpoint.hpp"
#include "fixed_sessions.hpp"

using namespace tarvo2;
using namespace tarvo2::protocol::transport;
using protocol::crypto::Role;
using protocol::crypto::Session;

namespace {

using tarvo2::harness::client_session;
using tarvo2::harness::key_of;
using tarvo2::harness::server_session;

// A Data datagram plaintext of n bytes in all (header, id, body).
Bytes data_plain(std::size_t n) {
  Bytes p(n, 0x5A);
  p[0] = magic0;
  p[1] = magic1;
  p[2] = protocol_version;
  p[3] = static_cast<std::uint8_t>(Kind::data);
  return p;
}

constexpr std::size_t batch = 1 << 14;

}  // namespace

// Seal of a datagram of the given sealed size (plaintext = size - 20).
static void BM_Seal(benchmark::State& state) {
  const std::size_t sealed_size = static_cast<std::size_t>(state.range(0));
  Session s = server_session();
  Bytes plain = data_plain(sealed_size - protocol::crypto::seal_overhead);
  Bytes out;
  for (auto _ : state) {
    if (s.send_counter() == 0xFFFFFFFE) s.set_send_counter(0);
    s.seal_into(plain, 8, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed_size));
}
BENCHMARK(BM_Seal)->Arg(100)->Arg(1200);

// Open of a datagram of the given sealed size, each with a fresh counter.
static void BM_Open(benchmark::State& state) {
  const std::size_t sealed_size = static_cast<std::size_t>(state.range(0));
  Session sender = client_session();
  Bytes plain = data_plain(sealed_size - protocol::crypto::seal_overhead);
  std::vector<Bytes> sealed;
  for (std::size_t i = 0; i < batch; ++i) sealed.push_back(*sender.seal(plain, 8));
  Session receiver = server_session();
  Bytes out;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == batch) {
      state.PauseTiming();
      receiver = server_session();
      i = 0;
      state.ResumeTiming();
    }
    bool ok = receiver.open_into(sealed[i++], 8, out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed_size));
}
BENCHMARK(BM_Open)->Arg(100)->Arg(1200);

// Rejecting a forged datagram (the tag fails).
static void BM_OpenForged(benchmark::State& state) {
  const std::size_t sealed_size = static_cast<std::size_t>(state.range(0));
  Session sender = client_session();
  Bytes d = *sender.seal(data_plain(sealed_size - protocol::crypto::seal_overhead), 8);
  d.back() ^= 1;
  Session receiver = server_session();
  Bytes out;
  for (auto _ : state) {
    bool ok = receiver.open_into(d, 8, out);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_OpenForged)->Arg(100)->Arg(1200);

// One endpoint's cycle at a game's pace: receive a client datagram carrying
// a 100-byte message (an unreliable frame run, or a reliable message in
// order, delivered to the inbox and acknowledged by the poll's datagram),
// take it from the endpoint, queue a 60-byte unreliable answer, poll (one
// sealed datagram out).
static void BM_EndpointReceivePoll(benchmark::State& state, bool reliable) {
  const Instant t0 = Instant{} + std::chrono::seconds(1000);
  Session peer = client_session();
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < batch; ++i) {
    protocol::codec::Writer w;
    w.raw(data_plain(8));
    w.u32(7);
    w.u32(0);  // acknowledgement
    if (reliable) {
      w.u8(chunk_reliable);
      w.u32(static_cast<std::uint32_t>(i));
      w.u8(1);
    } else {
      w.u8(chunk_unreliable);
    }
    w.bytes(Bytes(100, 0x11));
    datagrams.push_back(*peer.seal(w.view(), 8));
  }
  const Bytes answer(60, 0x22);
  Endpoint ep(7, server_session(), t0);
  std::vector<Bytes> out;
  Instant now = t0;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == batch) {
      state.PauseTiming();
      ep = Endpoint(7, server_session(), now);
      i = 0;
      state.ResumeTiming();
    }
    now += std::chrono::milliseconds(1);
    auto r = ep.receive_datagram(datagrams[i++], now);
    benchmark::DoNotOptimize(r);
    if (reliable) {
      while (auto m = ep.take_reliable()) benchmark::DoNotOptimize(m->data());
    } else {
      while (auto m = ep.take_unreliable()) benchmark::DoNotOptimize(m->data());
    }
    ep.send_unreliable(answer);
    out.clear();
    ep.poll(now, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_EndpointReceivePoll, Unreliable, false);
BENCHMARK_CAPTURE(BM_EndpointReceivePoll, Reliable, true);

// An idle poll: nothing due (the common case for most connections in most
// loop passes).
static void BM_EndpointIdlePoll(benchmark::State& state) {
  const Instant t0 = Instant{} + std::chrono::seconds(1000);
  Endpoint ep(7, server_session(), t0);
  std::vector<Bytes> out;
  for (auto _ : state) {
    out.clear();
    ep.poll(t0 + std::chrono::milliseconds(1), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EndpointIdlePoll);
