// What a control-pipe exchange costs at its largest: a connect request with the whole exclusion
// list of Russian networks (about 11,000 entries, 200 KB) read from its line, and a logs reply of
// 2000 recent lines written as compact JSON.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "control/line_reader.hpp"
#include "control/pipe_messages.hpp"

namespace {

std::string large_connect_line() {
  zq::win::Request::Connect connect{std::string(2600, 'f'), {}};
  for (int i = 0; i < 11000; ++i)
    connect.exclude.push_back(fmt::format("{}.{}.{}.0/24", 5 + i / 65536, i / 256 % 256, i % 256));
  return zq::win::serialize_request({connect});
}

void BM_ReadConnectRequest(benchmark::State& state) {
  const std::string line = large_connect_line();
  for (auto _ : state) {
    auto request = zq::win::deserialize_request(line);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadConnectRequest);

void BM_FrameConnectRequest(benchmark::State& state) {
  const std::string bytes = large_connect_line() + "\n";
  std::string line;
  for (auto _ : state) {
    zq::win::LineReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += 8192)
      reader.feed(std::string_view(bytes).substr(at, 8192));
    benchmark::DoNotOptimize(reader.next(line));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FrameConnectRequest);

void BM_WriteLogsReply(benchmark::State& state) {
  std::string logs;
  for (int i = 0; i < 2000; ++i) logs += fmt::format(" INFO flow {} \"example.com\" tunnel\n", i);
  logs.pop_back();
  for (auto _ : state) {
    std::string reply = zq::win::serialize_response({.ok = true, .logs = logs});
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * logs.size()));
}
BENCHMARK(BM_WriteLogsReply);

}  // namespace

BENCHMARK_MAIN();
