// Lookups per second of the direct rules with every Russian network loaded as a direct network,
// the shape of the table that a flow asks for every new connection and every UDP datagram.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/direct_rules.hpp"
#include "core/route_choice.hpp"
#include "data/operator_data.hpp"

namespace {

using zq::core::IpAddress;

// Splits the embedded text at newlines, dropping empty lines and those that start with '#'. A last
// line without a newline is still kept.
std::vector<std::string> ru_networks() {
  std::vector<std::string> nets;
  std::string_view text = zq::data::RU_ADDRESS_RANGES;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (!line.empty() && line.front() != '#') nets.emplace_back(line);
    // Must come before the remove_prefix below: npos + 1 wraps to 0, so the view would never
    // shrink and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return nets;
}

std::shared_ptr<zq::core::DirectRules> ru_rules() {
  // Built on the first call and then shared, so benchmarks using it must not change the table.
  static const auto rules =
      zq::core::build_direct_rules(std::vector<std::string>(zq::data::BANK_DIRECT_SITES.begin(),
                                                            zq::data::BANK_DIRECT_SITES.end()),
                                   ru_networks());
  return rules;
}

std::vector<IpAddress> random_addresses(bool v6, std::size_t n) {
  // The fixed seed gives the same sequence on every call, which keeps runs comparable.
  std::mt19937_64 rng(42);
  std::vector<IpAddress> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (v6) {
      boost::asio::ip::address_v6::bytes_type b;
      const std::uint64_t hi = rng(), lo = rng();
      // Most significant byte first: k = 0 shifts by 56 and takes the top byte, k = 7 shifts by 0
      // and takes the lowest.
      for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(hi >> (56 - 8 * k));
      for (int k = 0; k < 8; ++k) b[8 + k] = static_cast<unsigned char>(lo >> (56 - 8 * k));
      b[0] = 0x2a;  // inside the space where the Russian networks are
      out.emplace_back(boost::asio::ip::address_v6(b));
    } else {
      out.emplace_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(rng())));
    }
  }
  return out;
}

void BM_BuildRules(benchmark::State& state) {
  // Split outside the loop so that only the build is timed.
  const auto nets = ru_networks();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zq::core::build_direct_rules({}, nets));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nets.size()));
}
BENCHMARK(BM_BuildRules)->Unit(benchmark::kMillisecond);

void BM_IsDirectAddress(benchmark::State& state) {
  auto rules = ru_rules();
  const auto addresses = random_addresses(state.range(0) == 6, 4096);
  // Read once, so the cost of the clock stays out of the measured lookups.
  const zq::core::Instant now = std::chrono::steady_clock::now();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index because 4096 is a power of two: i = 4096 gives 0 again.
    hits += zq::core::is_direct_address(*rules, addresses[i++ & 4095], now);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsDirectAddress)->Arg(4)->Arg(6);

// The same with learned tunnel addresses present, so every hit also takes the map's lock.
void BM_IsDirectAddressWithLearned(benchmark::State& state) {
  // A table of its own, since the insert below would otherwise add learned addresses to the one
  // ru_rules() shares.
  auto rules = zq::core::build_direct_rules({}, ru_networks());
  const zq::core::Instant now = std::chrono::steady_clock::now();
  std::vector<std::pair<IpAddress, zq::core::Instant>> learned;
  for (const auto& a : random_addresses(false, 1000))
    learned.emplace_back(a, now + std::chrono::hours(1));
  rules->learned_tunnel.insert(learned, now, 4096);
  // Same seed as the learned set, so the first 1000 of these 4096 are exactly the learned
  // addresses, and about a quarter of the lookups ask for one.
  const auto addresses = random_addresses(false, 4096);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += zq::core::is_direct_address(*rules, addresses[i++ & 4095], now);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsDirectAddressWithLearned);

void BM_IsDirectSite(benchmark::State& state) {
  auto rules = ru_rules();
  const std::string names[] = {"online.sberbank.ru", "www.example.com",
                               "rr3---sn-abc.googlevideo.com"};
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += zq::core::is_direct_site(*rules, names[i++ % 3]);
    // Here i has already advanced, so this asks about the next name: the first pass checks
    // names[0] above and names[1] here.
    hits += zq::core::is_tunnel_only_site(names[i % 3]);
  }
  benchmark::DoNotOptimize(hits);
  // Each pass makes two lookups, hence the factor.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_IsDirectSite);

}  // namespace

BENCHMARK_MAIN();
