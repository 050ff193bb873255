// Adding and removing the bypass routes of 10,000 excluded networks through the physical next
// hop (in one batch call to the kernel). Needs root; runs in a namespace it creates.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/linux/netlink_route_table.hpp"
#include "platform/testing/test_namespace.hpp"
#include "service/bypass_routes.hpp"

namespace {

using namespace zq;

void BM_BypassRoutes(benchmark::State& state) {
  auto net = platform::testing::TestNetwork::create(false);
  if (!net) {
    state.SkipWithError(platform::testing::TestNamespace::skip_reason().c_str());
    return;
  }
  platform::testing::Entered inside(*net->inside);
  auto table = std::make_shared<platform::NetlinkRouteTable>();
  std::vector<std::string> exclude;
  for (int i = 0; i < state.range(0); ++i)
    exclude.push_back(fmt::format("10.{}.{}.0/24", i >> 8, i & 0xff));
  std::size_t made = 0;
  for (auto _ : state) {
    auto routes = win::add_bypass_routes(table, exclude);
    made = routes->size();
    win::remove_bypass_routes(routes);
  }
  state.counters["routes"] = static_cast<double>(made);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BypassRoutes)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
