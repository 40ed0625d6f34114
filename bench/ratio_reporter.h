#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc_base/logging.h"

namespace corvane::bench {

// Console output plus the time per iteration of every repetition, by name, in
// microseconds,
// so a program can print its subjects relative to their baselines: CPU time,
// or the manual time of benchmarks that measure their own.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a file or pipe gets plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || run.error_occurred) continue;
      const bool manual = run.benchmark_name().find("/manual_time") != std::string::npos;
      const double time = manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      times_[run.benchmark_name()].push_back(time / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6);
    }
  }

  // Microseconds per iteration of each repetition, by benchmark name.
  const std::map<std::string, std::vector<double>>& Times() const { return times_; }

  struct Comparison {
    double ratio;          // subject / baseline
    double differenceUs;   // subject - baseline, microseconds per iteration
  };

  // Medians over repetitions of the ratio and the difference, pairing the
  // i-th repetition of each (they ran interleaved), when both ran.
  std::optional<Comparison> Compare(const std::string& subject, const std::string& baseline) const {
    auto s = times_.find(subject), b = times_.find(baseline);
    if (s == times_.end() || b == times_.end()) return std::nullopt;
    std::vector<double> ratios, differences;
    for (size_t i = 0; i < s->second.size() && i < b->second.size(); ++i) {
      if (b->second[i] <= 0) continue;
      ratios.push_back(s->second[i] / b->second[i]);
      differences.push_back(s->second[i] - b->second[i]);
    }
    if (ratios.empty()) return std::nullopt;
    auto median = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    return Comparison{median(ratios), median(differences)};
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

// Initialises libbenchmark. Unless the command line says otherwise, every
// benchmark runs five repetitions in random interleaved order, so load and
// drift reach subject and baseline alike.
inline void Initialize(int argc, char** argv) {
  // WebRTC's INFO lines would mix into the tables.
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(),
                       [&](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

// Runs the program's benchmarks, then prints subject / baseline for each pair
// that ran.
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  Initialize(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [subject, baseline] : pairs) {
    if (auto c = reporter.Compare(subject, baseline))
      std::printf("ratio %s / %s: %.2f, difference %+.3f us (medians of interleaved pairs)\n", subject.c_str(),
                  baseline.c_str(), c->ratio, c->differenceUs);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvane::bench
