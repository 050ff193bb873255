#pragma once
// Per-flow byte counters with a label, kept in a registry so that the stall watchdog can name the
// flows that moved the most data in a minute. Flows only add to atomics; the registry holds weak
// references, and the entries of ended flows are swept at the next registration.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zq::core {

struct FlowCounters {
  std::atomic<std::uint64_t> sent{0};      // bytes the flow sent towards the tunnel
  std::atomic<std::uint64_t> received{0};  // bytes the flow received from it
};

struct FlowMeter {
  explicit FlowMeter(std::string label_text) : label(std::move(label_text)) {}

  std::string label;  // "tcp {}{}" or "udp {}"
  std::shared_ptr<FlowCounters> counters = std::make_shared<FlowCounters>();
  std::atomic<std::uint64_t> last_sent{0};  // the sent counter at the previous report
};

// A list of weak references to meters, under one lock. Safe for concurrent use.
class MeterRegistry {
 public:
  // A new meter (counters at 0); ended flows' entries are removed before it is appended.
  std::shared_ptr<FlowMeter> register_meter(std::string label);

  // The registry locked for one pass over its entries.
  class Locked {
   public:
    // For each live meter in registration order: (bytes sent since the previous report, the line
    // "{label} ↑{MiB sent since then}MB ↓{MiB received in all}MB"). Moves every meter's report
    // mark.
    std::vector<std::pair<std::uint64_t, std::string>> traffic_report_lines();

   private:
    friend class MeterRegistry;
    explicit Locked(MeterRegistry& registry) : lock_(registry.mutex_), registry_(registry) {}
    std::unique_lock<std::mutex> lock_;
    MeterRegistry& registry_;
  };
  Locked lock() { return Locked(*this); }

  std::size_t entries() const;  // live and dead

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<FlowMeter>> meters_;  // guarded by mutex_
};

// The process-wide registry that flows register in.
MeterRegistry& meter_registry();

std::shared_ptr<FlowMeter> register_flow_meter(std::string label);

}  // namespace zq::core
