// Bulk throughput of one tunnelled stream over the stream carrier (TLS, HTTP/2, Noise, the
// multiplexer, the test relay's multiplexer peer reading into a sink), against plain TLS to a sink
// on the same loopback in the same run. The goal is at least half of plain TLS; the ratio of the
// two bytes_per_second figures is printed at the end (medians with --benchmark_repetitions=N).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/mux_ratio_reporter.hpp"
#include "proto/handshake.hpp"
#include "proto/noise_crypto.hpp"
#include "runtime/allocator.hpp"
#include "runtime/run_time.hpp"
#include "tools/fake_account/test_pki.hpp"
#include "tools/test_relay/test_relay.hpp"
#include "tunnel/mux_peer.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/outbound.hpp"
#include "tunnel/stream_carrier.hpp"

namespace {

namespace asio = boost::asio;
using namespace zq;
using namespace std::chrono_literals;

constexpr std::size_t BYTES_PER_ITERATION = 64u << 20;
constexpr std::size_t CHUNK = 64 * 1024;

// Threads per run time: ORLUNE_BENCH_THREADS, default 2 (the engine's run time has 2).
int threads_wanted() {
  const char* v = std::getenv("ORLUNE_BENCH_THREADS");
  return v ? std::max(1, std::atoi(v)) : 2;
}

// The engine's run time, named "client" or "relay" so the two sides tell apart in profiles.
rt::RunTime::Options run_time_options(const char* name) {
  return {.name = name, .threads = static_cast<std::size_t>(threads_wanted())};
}

// Runs `task` on its own strand of `rt` and waits for its result.
template <class T>
T run_on(rt::RunTime& rt, asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn([](std::promise<T>& p, asio::awaitable<T> t) -> asio::awaitable<void> {
    try {
      p.set_value(co_await std::move(t));
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(p, std::move(task)));
  return f.get();
}

void wait_for(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  while (counter.load(std::memory_order_relaxed) < target) std::this_thread::sleep_for(100us);
}

// ---- plain TLS to a sink ----

asio::awaitable<void> tls_sink(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& tls,
                               std::shared_ptr<std::atomic<std::uint64_t>> total) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  tunnel::TlsStream stream(std::move(socket), tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  std::vector<std::uint8_t> buf(CHUNK);
  for (;;) {
    auto [rec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    total->fetch_add(n, std::memory_order_relaxed);
  }
}

void BM_PlainTls(benchmark::State& state) {
  rt::RunTime rt(run_time_options("client"));
  rt::RunTime server(run_time_options(
      "relay"));  // the far end has run time of its own, as a relay on another machine would
  const auto pki = fake::make_test_certificates();
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(pki.chain_pem));
  server_tls.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(server.context(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  asio::co_spawn(server.context(), tls_sink(acceptor, server_tls, total), asio::detached);

  auto client_tls = *tunnel::build_tls_config_with_roots(pki.ca_pem);
  auto stream = run_on(
      rt,
      [](asio::ip::tcp::endpoint ep,
         tunnel::TlsClientConfig tls) -> asio::awaitable<std::unique_ptr<tunnel::TlsStream>> {
        auto socket = co_await tunnel::outbound_connect_addr(ep);
        socket->set_option(asio::ip::tcp::no_delay(true));
        auto s = co_await tunnel::tls_connect(std::move(*socket), tls,
                                              tunnel::ServerName{std::string("localhost")},
                                              rt::SystemClock::instance(), 6s);
        co_return std::move(*s);
      }(acceptor.local_endpoint(), client_tls));

  const Bytes chunk(CHUNK, 0xa5);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    run_on(rt, [](tunnel::TlsStream& s, const Bytes& c) -> asio::awaitable<int> {
      for (std::size_t done = 0; done < BYTES_PER_ITERATION; done += c.size()) {
        co_await asio::async_write(s, asio::buffer(c), asio::use_awaitable);
      }
      co_return 0;
    }(*stream, chunk));
    sent += BYTES_PER_ITERATION;
    wait_for(*total, sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
  acceptor.close(ignored);
}

// ---- one stream through the tunnel ----

asio::awaitable<tunnel::SessionHandle> open_tunnel(std::string url, tunnel::TlsClientConfig tls,
                                                   std::shared_ptr<const proto::RelayKeys> keys) {
  tunnel::StreamCarrier carrier(std::move(tls), 6s);
  auto conn = co_await carrier.connect(std::move(url), std::nullopt);
  proto::ServerKeys server{proto::noise::x25519_public(keys->x25519), keys->kem.encaps_key()};
  auto client_key = proto::noise::x25519_generate();
  auto hs = proto::initiate_handshake(*client_key, server);
  auto first = proto::write_first_message(*hs, std::chrono::system_clock::now());
  co_await conn->outgoing.send(std::move(*first));
  auto reply = co_await conn->incoming.receive();
  (void)hs->state.read_message(*reply);
  auto transport = std::move(hs->state).into_transport();
  co_return tunnel::start_session(co_await asio::this_coro::executor, rt::SystemClock::instance(),
                                  std::move(*transport), std::move(*conn));
}

void BM_TunnelledStream(benchmark::State& state) {
  rt::RunTime rt(run_time_options("client"));
  rt::RunTime server(run_time_options("relay"));
  const auto pki = fake::make_test_certificates();
  auto keys = *relay::make_relay_key_file();
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  relay::RelayOptions options;
  options.cert_chain_pem = pki.chain_pem;
  options.key_pem = pki.key_pem;
  options.keys = keys.keys;
  options.session_handler = [total](proto::noise::TransportState t, relay::RelayLink link) {
    return relay::mux_session(std::move(t), std::move(link), tunnel::sink_handler(total),
                              rt::SystemClock::instance());
  };
  auto relay = *relay::TestRelay::start(server.executor(), std::move(options));

  auto session = run_on(
      rt, open_tunnel(relay->url(), *tunnel::build_tls_config_with_roots(pki.ca_pem), keys.keys));
  auto stream = std::make_shared<tunnel::MuxStream>(*run_on(
      rt, tunnel::open_stream(
              session.session(),
              proto::target_from_socket_addr(asio::ip::address(asio::ip::make_address("127.0.0.1")),
                                             9, proto::TargetKind::Tcp))));
  const Bytes chunk(CHUNK, 0x5a);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    run_on(rt, [](std::shared_ptr<tunnel::MuxStream> s, const Bytes& c) -> asio::awaitable<int> {
      for (std::size_t done = 0; done < BYTES_PER_ITERATION; done += c.size()) {
        if (!co_await tunnel::stream_write_all(s->send, c)) co_return 1;
      }
      co_return 0;
    }(stream, chunk));
    sent += BYTES_PER_ITERATION;
    wait_for(*total, sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  stream.reset();
  session.reset();
  relay->stop();
}

// The carrier alone: records over TLS and HTTP/2 to the relay, no handshake and no multiplexer.
void BM_CarrierRecords(benchmark::State& state) {
  rt::RunTime rt(run_time_options("client"));
  rt::RunTime server(run_time_options("relay"));
  const auto pki = fake::make_test_certificates();
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  relay::RelayOptions options;
  options.cert_chain_pem = pki.chain_pem;
  options.key_pem = pki.key_pem;
  options.link_handler = [total](relay::RelayLink link) -> asio::awaitable<void> {
    while (auto m = co_await link.from_client.receive())
      total->fetch_add(m->size(), std::memory_order_relaxed);
  };
  auto relay = *relay::TestRelay::start(server.executor(), std::move(options));
  tunnel::StreamCarrier carrier(*tunnel::build_tls_config_with_roots(pki.ca_pem), 6s);
  auto conn = run_on(rt, carrier.connect(relay->url(), std::nullopt));
  constexpr std::size_t RECORD = 32 * 1024;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    run_on(rt, [](tunnel::CarrierConn& c) -> asio::awaitable<int> {
      for (std::size_t done = 0; done < BYTES_PER_ITERATION; done += RECORD) {
        co_await c.outgoing.send(Bytes(RECORD, 0x33));
      }
      co_return 0;
    }(*conn));
    sent += BYTES_PER_ITERATION;
    wait_for(*total, sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  relay->stop();
}

BENCHMARK(BM_CarrierRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainTls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TunnelledStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  zq::rt::configure_allocator();  // as the service does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zq::bench::RatioReporter reporter(
      {{"tunnelled stream / plain TLS", "BM_TunnelledStream", "BM_PlainTls", 0.5},
       {"carrier records / plain TLS", "BM_CarrierRecords", "BM_PlainTls", 0}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
