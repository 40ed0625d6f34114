#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bench {

// Console output plus the CPU time per iteration of every run, by name, so a
// benchmark program can print its subjects relative to their baselines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }

  const std::map<std::string, double>& Times() const { return times_; }

  // subject / baseline, when both ran and the baseline took any time.
  std::optional<double> Ratio(const std::string& subject, const std::string& baseline) const {
    auto s = times_.find(subject), b = times_.find(baseline);
    if (s == times_.end() || b == times_.end() || b->second <= 0) return std::nullopt;
    return s->second / b->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace corvane::bench
