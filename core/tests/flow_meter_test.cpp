/*
 * Checks the traffic report: the up figure covers the time since the last report, the down figure
 * the whole life of the flow. A flow is reported while the pointer from register_meter is held;
 * after that its entry is skipped, and the next registration removes it.
 */
#include "core/flow_meter.hpp"

#include <gtest/gtest.h>

namespace zq::core {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(FlowMeter, ReportShowsSentSinceLastReportAndReceivedInAll) {
  MeterRegistry registry;
  auto a = registry.register_meter("tcp 192.0.2.1:443 a.example");
  auto b = registry.register_meter("udp 192.0.2.2:53");
  // The 5 extra bytes show only in the number of the pair; the text rounds down to 3MB.
  a->counters->sent += 3 * kMiB + 5;
  a->counters->received += 300 * kMiB;

  auto first = registry.lock().traffic_report_lines();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (std::pair<std::uint64_t, std::string>{
                          3 * kMiB + 5, "tcp 192.0.2.1:443 a.example ↑3MB ↓300MB"}));
  EXPECT_EQ(first[1].second, "udp 192.0.2.2:53 ↑0MB ↓0MB");

  // Nothing sent since: the up figure is 0, the down figure is the total.
  auto second = registry.lock().traffic_report_lines();
  EXPECT_EQ(second[0],
            (std::pair<std::uint64_t, std::string>{0, "tcp 192.0.2.1:443 a.example ↑0MB ↓300MB"}));
}

TEST(FlowMeter, EndedFlowsAreSkippedAndSweptAtTheNextRegistration) {
  MeterRegistry registry;
  auto keep = registry.register_meter("keep");
  registry.register_meter("gone");  // dropped at once
  EXPECT_EQ(registry.entries(), 2u);
  auto lines = registry.lock().traffic_report_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "keep ↑0MB ↓0MB");
  auto next = registry.register_meter("next");
  // "gone" was removed as "next" came in, so the count stays 2.
  EXPECT_EQ(registry.entries(), 2u);
}

}  // namespace
}  // namespace zq::core
