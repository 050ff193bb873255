// What the application rebuilds on every connect (the profile and the ~190 KB exclusion list, and
// the request line written to the pipe) and on every change of state (one tray icon render).
#include <benchmark/benchmark.h>

#include "app/connect.hpp"
#include "app/tray/tray_icon.hpp"
#include "control/pipe_messages.hpp"

namespace {

constexpr const char* CONFIG =
    R"({"server_pub":"aabb","relays":[{"url":"https://r1.example/t","fallback":["10.0.0.1:443"]}],)"
    R"("ru_preset":{"sites":["vk.com","ya.ru","mail.ru"]}})";

void BM_ConnectRequestWithExclusions(benchmark::State& state) {
  for (auto _ : state) {
    auto request = zq::app::build_connect_request({CONFIG, "c0ffee", {"own.site"}, true, true});
    std::string line = zq::win::serialize_request(zq::win::Request{std::move(*request)});
    benchmark::DoNotOptimize(line);
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(line.size()));
  }
}
BENCHMARK(BM_ConnectRequestWithExclusions);

void BM_RenderTrayIcon(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zq::app::render_tray_icon(2, false));
}
BENCHMARK(BM_RenderTrayIcon);

}  // namespace

BENCHMARK_MAIN();
