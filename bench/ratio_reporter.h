#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace corvane::bench {

// Console output, then for every run named `subjectPrefix` + rest the ratio
// of its CPU time per iteration to the run named `baselinePrefix` + rest.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string title, std::string subjectPrefix, std::string baselinePrefix)
      : title_(std::move(title)),
        subjectPrefix_(std::move(subjectPrefix)),
        baselinePrefix_(std::move(baselinePrefix)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }

  void PrintRatios() const {
    std::printf("\n%s\n", title_.c_str());
    for (const auto& [name, time] : times_) {
      if (name.rfind(subjectPrefix_, 0) != 0)
        continue;
      auto it = times_.find(baselinePrefix_ + name.substr(subjectPrefix_.size()));
      if (it != times_.end() && it->second > 0)
        std::printf("%-32s %.3f\n", name.c_str(), time / it->second);
    }
  }

 private:
  std::string title_;
  std::string subjectPrefix_;
  std::string baselinePrefix_;
  std::map<std::string, double> times_;
};

// The body of a benchmark program's main.
inline int RunWithRatios(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvane::bench
