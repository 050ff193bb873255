// Encoding and decoding of frame runs as the multiplexer builds them: a record's worth of Data
// frames of one size, followed by padding, and records cut from a receive stream.
#include <benchmark/benchmark.h>

#include <vector>

#include "proto/frame.hpp"
#include "proto/record.hpp"

namespace {

using namespace zq;
using namespace zq::proto;

// Frames of `payload` bytes filling roughly `budget` bytes, ended by one padding frame.
Bytes frame_run(std::size_t payload, std::size_t budget) {
  const Bytes data(payload, 0x42);
  Bytes run;
  std::uint32_t stream = 1;
  while (run.size() + FRAME_HEADER_LEN + payload <= budget) {
    (void)encode_frame(FrameKind::Data, stream++ % 64 + 1, data, run);
  }
  (void)encode_frame(FrameKind::Padding, 0, Bytes(64, 0), run);
  return run;
}

constexpr std::size_t RECORD_BUDGET = 48 * 1024;

void BM_EncodeFrames(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const Bytes data(payload, 0x42);
  Bytes out;
  out.reserve(RECORD_BUDGET + MAX_FRAME_LEN);
  for (auto _ : state) {
    out.clear();
    std::uint32_t stream = 1;
    while (out.size() + FRAME_HEADER_LEN + payload <= RECORD_BUDGET) {
      (void)encode_frame(FrameKind::Data, stream++, data, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeFrames)->Arg(64)->Arg(1400)->Arg(16384);

void BM_DecodeFramesOwning(benchmark::State& state) {
  const Bytes run = frame_run(static_cast<std::size_t>(state.range(0)), RECORD_BUDGET);
  for (auto _ : state) {
    auto frames = decode_frames(run);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
}
BENCHMARK(BM_DecodeFramesOwning)->Arg(64)->Arg(1400)->Arg(16384);

void BM_DecodeFramesView(benchmark::State& state) {
  const Bytes run = frame_run(static_cast<std::size_t>(state.range(0)), RECORD_BUDGET);
  for (auto _ : state) {
    std::size_t total = 0;
    auto count = visit_frames(run, [&](const FrameView& f) { total += f.payload.size(); });
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
}
BENCHMARK(BM_DecodeFramesView)->Arg(64)->Arg(1400)->Arg(16384);

// Many small records arriving in large reads: the receive buffer must stay linear in the bytes.
void BM_RecordsFromStream(benchmark::State& state) {
  const std::size_t records = static_cast<std::size_t>(state.range(0));
  const Bytes payload(100, 0x17);
  Bytes stream;
  for (std::size_t i = 0; i < records; ++i) (void)append_record(payload, stream);
  for (auto _ : state) {
    RecordBuffer buffer;
    std::size_t got = 0;
    for (std::size_t off = 0; off < stream.size(); off += 64 * 1024) {
      buffer.append(
          ByteView(stream).subspan(off, std::min<std::size_t>(64 * 1024, stream.size() - off)));
      while (auto p = buffer.next()) got += p->size();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_RecordsFromStream)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
