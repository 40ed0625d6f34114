#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// Runs the program's benchmarks, then prints subject / baseline for each pair
// that ran.
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [subject, baseline] : pairs) {
    if (auto ratio = reporter.Ratio(subject, baseline))
      std::printf("ratio %s / %s: %.2f\n", subject.c_str(), baseline.c_str(), *ratio);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvane::bench
