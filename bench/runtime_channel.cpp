// Items per second through a channel: OS-thread producers with blocking sends (the adapter reader)
// or coroutine producers, into one coroutine consumer on a 2-thread run time.

#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/run_time.hpp"

namespace {

namespace asio = boost::asio;
using namespace zq::rt;

asio::awaitable<void> consume(Receiver<std::uint64_t> rx, std::promise<std::uint64_t>& done) {
  std::uint64_t sum = 0;
  for (;;) {
    auto v = co_await rx.receive();
    if (!v) break;
    sum += *v;
  }
  done.set_value(sum);
}

asio::awaitable<void> produce(Sender<std::uint64_t> tx, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) co_await tx.send(std::uint64_t(i));
}

// Arguments: capacity (0 = unbounded), producers, producer kind (0 = OS threads, 1 = coroutines).
void BM_ChannelThroughput(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const auto producers = static_cast<int>(state.range(1));
  const bool coroutines = state.range(2) == 1;
  constexpr std::int64_t kPerProducer = 100000;
  RunTime rt({.name = "bench", .threads = 2});
  for (auto _ : state) {
    auto [tx, rx] = capacity == 0 ? make_unbounded_channel<std::uint64_t>()
                                  : make_channel<std::uint64_t>(capacity);
    std::promise<std::uint64_t> done;
    rt.spawn(consume(std::move(rx), done));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      if (coroutines) {
        rt.spawn(produce(tx, kPerProducer));
      } else {
        threads.emplace_back([tx = tx]() mutable {
          for (std::int64_t i = 0; i < kPerProducer; ++i) tx.blocking_send(std::uint64_t(i));
        });
      }
    }
    tx = {};
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(done.get_future().get());
  }
  state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}

BENCHMARK(BM_ChannelThroughput)
    ->ArgNames({"capacity", "producers", "coroutines"})
    ->Args({512, 1, 0})
    ->Args({512, 4, 0})
    ->Args({8, 1, 0})
    ->Args({64, 4, 1})
    ->Args({0, 4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
