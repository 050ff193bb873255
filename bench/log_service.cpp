// What logging costs: a per-flow trace call while trace is off, and one INFO event through the
// service log into the recent lines and into a file that is opened and closed per event.
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/service_log.hpp"

namespace {

void BM_DisabledTrace(benchmark::State& state) {
  zq::core::reset_log_state_for_tests();
  zq::core::init_logging();
  int flow = 0;
  for (auto _ : state) {
    ZQ_LOG_TRACE("rivlet::stream::tcp", "flow {} ack {}", flow, flow + 1);
    zq::log::debug("rivlet::stream::tcp", "flow {} window {}", flow, 65535);
    benchmark::DoNotOptimize(++flow);
  }
  zq::core::reset_log_state_for_tests();
}
BENCHMARK(BM_DisabledTrace);

void BM_InfoEvent(benchmark::State& state) {
  namespace fs = std::filesystem;
  const bool to_file = state.range(0) != 0;
  fs::path dir = fs::temp_directory_path() / ("orlune-bench-log-" + std::to_string(::getpid()));
  zq::core::reset_log_state_for_tests();
  zq::core::init_logging();
  if (to_file) zq::core::set_log_file(dir / "service.log");
  int n = 0;
  for (auto _ : state) {
    zq::log::info("zq_core::engine", "engine: flow {} routed direct", ++n);
    if (n % 1000 == 0) zq::core::recent_logs();
  }
  zq::core::reset_log_state_for_tests();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_InfoEvent)->Arg(0)->Arg(1)->ArgNames({"file"});

}  // namespace

BENCHMARK_MAIN();
