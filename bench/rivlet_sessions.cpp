// Memory per idle TCP session: 10,000 connections opened through the stack (handshake done,
// stream held by the engine, nothing sent), heap in use measured before and after.
//
// Goal: under 8 KiB per idle session. Meaningful in a build without sanitizers only.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rivlet/memory_device.hpp"
#include "rivlet/stack.hpp"
#include "rivlet/wire/packet.hpp"
#include "runtime/clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace rivlet;
namespace fl = wire::tcp_flags;

zq::Bytes segment(std::uint16_t port, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags) {
  wire::TcpHeader h;
  h.src_port = port;
  h.dst_port = 443;
  h.seq = seq;
  h.ack = ack;
  h.flags = flags;
  h.window = 65535;
  const SocketAddress app{IpAddress::v4({10, 0, static_cast<std::uint8_t>(port >> 8), 2}), port};
  const SocketAddress remote{IpAddress::v4({10, 0, 0, 1}), 443};
  zq::Bytes b(64);
  b.resize(wire::build_tcp_packet(b, app, remote, h, {}));
  return b;
}

std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

void BM_IdleSessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  double per_session = 0;
  for (auto _ : state) {
    asio::io_context ctx(1);
    zq::rt::ManualClock clock;
    auto dev = std::make_shared<MemoryDevice>();
    auto stack = std::make_unique<NetStack>(ctx.get_executor(), NetStackConfig{}, dev, clock);
    std::vector<StackTcpStream> held;
    held.reserve(sessions);
    auto accept_all = [&]() -> asio::awaitable<void> {
      while (static_cast<int>(held.size()) < sessions) {
        auto s = co_await stack->accept();
        if (!s) co_return;
        held.push_back(std::get<StackTcpStream>(std::move(*s)));
      }
    };
    zq::rt::run_until_idle(ctx);
    const std::size_t before = heap_in_use();
    asio::co_spawn(ctx, accept_all(), asio::detached);
    for (int i = 0; i < sessions; ++i) {
      const std::uint16_t port = static_cast<std::uint16_t>(1024 + i);
      dev->inject(segment(port, 1000, 0, fl::SYN));
      zq::rt::run_until_idle(ctx);
      // Answer the SYN|ACK to complete the handshake.
      auto written = dev->take_written();
      auto p = wire::parse_packet(written.back());
      dev->inject(segment(port, 1001, p->tcp.seq + 1, fl::ACK));
      zq::rt::run_until_idle(ctx);
      dev->take_written();
    }
    const std::size_t after = heap_in_use();
    per_session = double(after - before) / sessions;
    if (stack->session_count() != static_cast<std::size_t>(sessions))
      state.SkipWithError("sessions missing");
    held.clear();
    dev->close_input();
    zq::rt::run_until_idle(ctx);
  }
  state.counters["bytes_per_session"] = per_session;
}
BENCHMARK(BM_IdleSessions)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
