/*
 * Hands out byte meters to flows and turns them into per-flow traffic lines. The flow owns its
 * meter and the registry only watches it, so a meter disappears from reports once its last owner
 * drops it. One mutex covers registration, counting and reporting.
 */
#include "core/flow_meter.hpp"

#include <fmt/format.h>

namespace zq::core {

std::shared_ptr<FlowMeter> MeterRegistry::register_meter(std::string label) {
  auto meter = std::make_shared<FlowMeter>(std::move(label));
  std::lock_guard lock(mutex_);
  std::erase_if(meters_, [](const std::weak_ptr<FlowMeter>& m) { return m.expired(); });
  meters_.push_back(meter);
  return meter;
}

std::vector<std::pair<std::uint64_t, std::string>> MeterRegistry::Locked::traffic_report_lines() {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const auto& weak : registry_.meters_) {
    const auto meter = weak.lock();
    if (!meter) continue;
    const std::uint64_t sent = meter->counters->sent.load();
    // The exchange sets the new mark and returns the old one: with 5 MiB sent at the last report
    // and 8 MiB now, delta is 3 MiB.
    const std::uint64_t previous = meter->last_sent.exchange(sent);
    const std::uint64_t delta = sent - previous;
    lines.emplace_back(delta, fmt::format("{} ↑{}MB ↓{}MB", meter->label, delta / kMiB,
                                          meter->counters->received.load() / kMiB));
  }
  return lines;
}

std::size_t MeterRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return meters_.size();
}

MeterRegistry& meter_registry() {
  static MeterRegistry registry;
  return registry;
}

std::shared_ptr<FlowMeter> register_flow_meter(std::string label) {
  return meter_registry().register_meter(std::move(label));
}

}  // namespace zq::core
