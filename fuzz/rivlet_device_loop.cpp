// Any sequence of packets through the device loop, with an engine that reads, writes and shuts
// down every stream it gets and a clock that moves between packets: no crash, no leak, and the
// loop ends cleanly at the end of input.
//
// Input: records of [1 byte: clock step in 100 ms][2 bytes: length][bytes].
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rivlet/memory_device.hpp"
#include "rivlet/stack.hpp"
#include "runtime/random.hpp"

namespace asio = boost::asio;
using namespace rivlet;

namespace {

asio::awaitable<void> use_tcp(StackTcpStream s) {
  std::uint8_t buf[2048];
  const std::uint8_t hello[3000] = {};
  auto r = co_await s.read(buf);
  if (r && *r > 0) (void)co_await s.write(zq::ByteView(hello, sizeof hello));
  (void)co_await s.shutdown();
}

asio::awaitable<void> use_udp(StackUdpStream s) {
  std::uint8_t buf[2048];
  auto r = co_await s.read(buf);
  if (r) (void)co_await s.write(zq::ByteView(buf, *r * 3 > sizeof buf ? sizeof buf : *r * 3));
}

asio::awaitable<void> engine(std::shared_ptr<NetStack> stack) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await stack->accept();
    if (!next) co_return;
    if (auto* t = std::get_if<StackTcpStream>(&*next))
      asio::co_spawn(ex, use_tcp(std::move(*t)), asio::detached);
    if (auto* u = std::get_if<StackUdpStream>(&*next))
      asio::co_spawn(ex, use_udp(std::move(*u)), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zq::rt::thread_rng().reseed(1);  // the same sequence numbers for the same input
  asio::io_context ctx(1);
  zq::rt::ManualClock clock;
  auto dev = std::make_shared<MemoryDevice>();
  NetStackConfig cfg;
  cfg.refuse_ipv6 = (size & 1) == 0;
  auto stack = std::make_shared<NetStack>(ctx.get_executor(), cfg, dev, clock);
  asio::co_spawn(ctx, engine(stack), asio::detached);
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t step = data[at];
    const std::size_t len = (std::size_t(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    const std::size_t n = len < size - at ? len : size - at;
    dev->inject(zq::Bytes(data + at, data + at + n));
    at += n;
    zq::rt::advance_and_run(ctx, clock, std::chrono::milliseconds(100) * step);
    dev->take_written();
  }
  dev->close_input();
  zq::rt::run_until_idle(ctx);
  if (stack->session_count() != 0) std::abort();
  return 0;
}
