// Bulk throughput through a client session and an in-process relay peer joined by an in-memory
// carrier, with the real cipher: one stream, and 16 streams at once. Besides the rate, each run
// reports the process CPU time per KiB moved (both sessions, all threads), which is steadier than
// the rate on a busy machine. The yardstick in the same run
// is raw ChaCha20-Poly1305 encryption of the same bytes on one core, in messages of the size the
// writer produces. Goal: one bulk stream reaches at least 60% of the raw rate; the ratios are
// printed at the end (medians with --benchmark_repetitions=N, advisable on a busy machine).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/mux_ratio_reporter.hpp"
#include "proto/noise_crypto.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/run_time.hpp"
#include "tunnel/memory_carrier.hpp"
#include "tunnel/mux_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace zq;
using namespace zq::tunnel;

constexpr std::size_t TOTAL = 64u << 20;  // bytes per iteration
constexpr std::size_t WRITE_SIZE = 64u << 10;

// Counts streams the relay has read to their end.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t streams = 0;
  std::uint64_t bytes = 0;

  void wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return streams >= n; });
  }
};

MuxPeer::StreamHandler counting_sink(std::shared_ptr<Finished> finished) {
  return
      [finished = std::move(finished)](MuxStream stream, proto::Target) -> asio::awaitable<void> {
        std::uint64_t bytes = 0;
        for (;;) {
          StreamRead read = co_await stream_recv(stream.recv);
          if (read.kind != StreamRead::Kind::Chunk) break;
          bytes += read.data.size();
          if (!co_await return_credit(stream.recv, read.data.size())) break;
        }
        std::lock_guard lk(finished->mu);
        finished->bytes += bytes;
        ++finished->streams;
        finished->cv.notify_all();
      };
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

proto::noise::CipherKey random_key() {
  proto::noise::CipherKey key;
  (void)rt::fill_random(key.span());
  return key;
}

asio::awaitable<void> send_stream(std::shared_ptr<Session> session, const Bytes* block,
                                  std::size_t total) {
  proto::Target target{proto::TargetKind::Tcp, {proto::TargetAddr::Ipv4{{127, 0, 0, 1}}}, 9};
  auto opened = co_await open_stream(session, target);
  if (!opened) co_return;
  for (std::size_t sent = 0; sent < total; sent += block->size()) {
    if (!co_await stream_write_all(opened->send, *block)) co_return;
  }
  proto::Frame fin{proto::FrameKind::Fin, opened->send.id(), {}};
  (void)co_await queue_data_frame(opened->send, std::move(fin));
}

void session_pair(benchmark::State& state) {
  const std::size_t streams = static_cast<std::size_t>(state.range(0));
  // range(1) threads per side; negative: both sides share one run time of -range(1) threads.
  const int threads = static_cast<int>(state.range(1));
  // The engine's run time (named for profiles).
  auto options = [](const char* name, int n) {
    return rt::RunTime::Options{.name = name, .threads = static_cast<std::size_t>(n)};
  };
  std::optional<rt::RunTime> shared_rt, client_own, relay_own;
  if (threads < 0) shared_rt.emplace(options("core", -threads));
  rt::RunTime& client_rt =
      threads < 0 ? *shared_rt : client_own.emplace(options("client", threads));
  rt::RunTime& relay_rt = threads < 0 ? *shared_rt : relay_own.emplace(options("relay", threads));
  auto up = random_key(), down = random_key();
  using proto::noise::CipherState;
  using proto::noise::TransportState;
  auto [client_end, relay_end] = make_memory_carrier_pair();
  auto finished = std::make_shared<Finished>();
  MuxPeer peer(relay_rt.executor(), rt::SystemClock::instance(),
               TransportState(CipherState(down), CipherState(up), {}), std::move(relay_end),
               counting_sink(finished));
  SessionHandle client =
      start_session(client_rt.executor(), rt::SystemClock::instance(),
                    TransportState(CipherState(up), CipherState(down), {}), std::move(client_end));
  const Bytes block(WRITE_SIZE, 0x42);
  std::size_t expected = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    for (std::size_t i = 0; i < streams; ++i) {
      asio::co_spawn(client_rt.executor(), send_stream(client.session(), &block, TOTAL / streams),
                     asio::detached);
    }
    expected += streams;
    finished->wait_for(expected);
  }
  if (finished->bytes != expected / streams * TOTAL) state.SkipWithError("bytes lost");
  if (client->is_closed()) state.SkipWithError(client->close_reason()->c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TOTAL));
  // Both sessions' work, all threads: what a byte costs, apart from how the threads were scheduled.
  state.counters["cpu_ns_per_KiB"] = (process_cpu_seconds() - cpu_start) * 1e9 /
                                     (static_cast<double>(state.iterations() * TOTAL) / 1024);
}
// Both sessions on one run time of two threads, as the engine's; then each on its own.
BENCHMARK(session_pair)
    ->Name("one_stream")
    ->Args({1, -2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(session_pair)
    ->Name("sixteen_streams")
    ->Args({16, -2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(session_pair)
    ->Name("split_one_stream")
    ->Args({1, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes sealed in messages of the writer's usual size (two full Data frames, padded).
void raw_cipher(benchmark::State& state) {
  const auto key = random_key();
  constexpr std::size_t MESSAGE = 33792;
  Bytes plain(MESSAGE, 0x42), out(MESSAGE + proto::noise::TAG_LEN);
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    for (std::size_t done = 0; done < TOTAL; done += MESSAGE) {
      proto::noise::aead_encrypt(key, nonce++, {}, plain, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TOTAL));
  state.counters["cpu_ns_per_KiB"] = 0;
}
BENCHMARK(raw_cipher)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  rt::configure_allocator();  // as the service does
  benchmark::Initialize(&argc, argv);
  zq::bench::RatioReporter reporter(
      {{"one stream / raw cipher", "one_stream", "raw_cipher", 0.6},
       {"sixteen streams / raw cipher", "sixteen_streams", "raw_cipher", 0}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
