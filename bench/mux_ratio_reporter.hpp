#pragma once
// Console reporter for the throughput benchmarks (mux_throughput, transport_throughput): after the
// usual table it prints rate ratios between benchmarks of the same run, each against its goal.
//
// On a busy machine one run says little; with --benchmark_repetitions=N the ratios use the
// medians of the N runs.

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace zq::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string label;        // e.g. "one stream / raw cipher"
    std::string numerator;    // benchmark name prefix
    std::string denominator;  // benchmark name prefix
    double goal = 0;          // at least this much; 0: no goal, printed as a percentage
  };
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.error_occurred) continue;
      const std::string base = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[base] = it->second.value;
      } else {
        last_[base] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& r : ratios_) {
      const double num = find(r.numerator), den = find(r.denominator);
      if (num <= 0 || den <= 0) continue;
      const double ratio = num / den;
      std::cout << r.label << ": " << ratio * 100 << "%";
      if (r.goal > 0)
        std::cout << " (goal: at least " << r.goal * 100 << "%) "
                  << (ratio >= r.goal ? "met" : "NOT met");
      std::cout << "\n";
    }
  }

 private:
  // The median of the repetitions if there were several, else the single run's rate.
  double find(const std::string& prefix) const {
    for (const auto* rates : {&medians_, &last_}) {
      for (const auto& [name, rate] : *rates) {
        if (name.rfind(prefix, 0) == 0) return rate;
      }
    }
    return 0;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, double> medians_, last_;
};

}  // namespace zq::bench
