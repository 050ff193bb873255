// ML-KEM-768, one full initiator handshake and one X25519 agreement as the yardstick, in one run.
// Goal: an encapsulation costs no more than two X25519 agreements; the ratio is printed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <map>

#include "proto/handshake.hpp"

namespace {

using namespace zq::proto;

struct Fixture {
  mlkem768::KeyPair kem;
  noise::PrivateKey relay_static;
  ClientKey client;
  ServerKeys server;
  RelayKeys relay;

  static Fixture make() {
    auto kem = mlkem768::generate_key_pair();
    noise::PrivateKey relay_static = *noise::x25519_generate();
    ClientKey client = *noise::x25519_generate();
    ServerKeys server{noise::x25519_public(relay_static), kem->encaps_key};
    RelayKeys relay{relay_static, kem->decaps_key};
    return Fixture{*kem, relay_static, client, server, relay};
  }
};

const Fixture& fixture() {
  static const Fixture f = Fixture::make();
  return f;
}

void x25519_agreement(benchmark::State& state) {
  const auto own = *noise::x25519_generate();
  const auto peer = noise::x25519_public(*noise::x25519_generate());
  for (auto _ : state) benchmark::DoNotOptimize(noise::x25519(own, peer));
}
BENCHMARK(x25519_agreement);

void mlkem768_keygen(benchmark::State& state) {
  mlkem768::Seed d, z;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem768::generate_key_pair(d, z));
    ++d[0];
  }
}
BENCHMARK(mlkem768_keygen);

// The key as the profile holds it: decoded once, matrix expanded, H(ek) cached.
void mlkem768_encaps(benchmark::State& state) {
  const auto& ek = fixture().kem.encaps_key;
  mlkem768::Seed m;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem768::encapsulate(ek, m));
    ++m[0];
  }
}
BENCHMARK(mlkem768_encaps);

// For comparison: decoding the 1184 bytes (modulus check, matrix, hash) before every encapsulation.
void mlkem768_decode_and_encaps(benchmark::State& state) {
  const auto bytes = fixture().kem.encaps_key.bytes();
  mlkem768::Seed m;
  for (auto _ : state) {
    auto ek = mlkem768::EncapsKey::decode(bytes);
    benchmark::DoNotOptimize(mlkem768::encapsulate(*ek, m));
  }
}
BENCHMARK(mlkem768_decode_and_encaps);

void mlkem768_decaps(benchmark::State& state) {
  const auto& f = fixture();
  const auto enc = mlkem768::encapsulate(f.kem.encaps_key, mlkem768::Seed());
  for (auto _ : state)
    benchmark::DoNotOptimize(mlkem768::decapsulate(f.kem.decaps_key, enc.ciphertext));
}
BENCHMARK(mlkem768_decaps);

// initiate_handshake + message 1 + reading message 2; the relay's side is not timed.
void initiator_handshake(benchmark::State& state) {
  const auto& f = fixture();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto handshake = initiate_handshake(f.client, f.server);
    auto message1 = write_first_message(*handshake, now);
    state.PauseTiming();
    auto responder = HandshakeResponder::read_first_message(f.relay, *message1);
    auto message2 = responder->write_reply();
    state.ResumeTiming();
    auto payload = handshake->state.read_message(*message2);
    benchmark::DoNotOptimize(std::move(handshake->state).into_transport());
    if (!payload) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(initiator_handshake);

// Records each benchmark's time per iteration so the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto x = times_.find("x25519_agreement");
    const auto e = times_.find("mlkem768_encaps");
    if (x == times_.end() || e == times_.end() || x->second <= 0) return;
    const double ratio = e->second / x->second;
    std::cout << "encapsulation / X25519 agreement: " << ratio << " (goal: at most 2) "
              << (ratio <= 2.0 ? "met" : "NOT met") << "\n";
    const auto d = times_.find("mlkem768_decode_and_encaps");
    if (d != times_.end())
      std::cout << "decode + encapsulation / X25519 agreement: " << d->second / x->second << "\n";
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
