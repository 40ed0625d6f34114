#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Programs built against WebRTC (its target defines WEBRTC_POSIX) keep its
// INFO lines out of the tables; the others never see its headers.
#if defined(WEBRTC_POSIX)
#include "rtc_base/logging.h"
#endif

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
      const std::string name = run.benchmark_name();
      // Wall time where the benchmark asked for it (its work is on other threads, or timed by hand).
      const bool wall = name.find("/manual_time") != std::string::npos || name.find("/real_time") != std::string::npos;
      const double time = wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      times_[name].push_back(time / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6);
      for (const auto& [counter, value] : run.counters) counters_[name][counter].push_back(value.value);
    }
  }

  // Microseconds per iteration of each repetition, by benchmark name.
  const std::map<std::string, std::vector<double>>& Times() const { return times_; }

  // The median repetition's microseconds per iteration.
  std::optional<double> MedianUs(const std::string& name) const {
    auto t = times_.find(name);
    if (t == times_.end() || t->second.empty()) return std::nullopt;
    std::vector<double> v = t->second;
    return Median(v);
  }

  // The median over repetitions of a user counter of the benchmark named
  // `name` or `name/...` (the library appends what was fixed in code).
  std::optional<double> CounterMedian(const std::string& name, const std::string& counter) const {
    for (const auto& [benchmark, counters] : counters_) {
      if (benchmark != name && !benchmark.starts_with(name + "/")) continue;
      auto c = counters.find(counter);
      if (c == counters.end() || c->second.empty()) continue;
      std::vector<double> v = c->second;
      return Median(v);
    }
    return std::nullopt;
  }

  // The median over paired repetitions (they ran interleaved) of the
  // ratio of one user counter of `subject` to the same of `baseline`.
  std::optional<double> CounterRatio(const std::string& subject, const std::string& baseline,
                                     const std::string& counter) const {
    auto s = counters_.find(subject), b = counters_.find(baseline);
    if (s == counters_.end() || b == counters_.end()) return std::nullopt;
    auto sc = s->second.find(counter), bc = b->second.find(counter);
    if (sc == s->second.end() || bc == b->second.end()) return std::nullopt;
    std::vector<double> ratios;
    for (size_t i = 0; i < sc->second.size() && i < bc->second.size(); ++i) {
      if (bc->second[i] > 0) ratios.push_back(sc->second[i] / bc->second[i]);
    }
    if (ratios.empty()) return std::nullopt;
    return Median(ratios);
  }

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
    return Comparison{Median(ratios), Median(differences)};
  }

 private:
  static double Median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
};

// A bound a figure should keep.
struct Goal {
  enum class Op { kAtMost, kBelow, kAtLeast };
  Op op;
  double bound;

  bool MetBy(double value) const {
    switch (op) {
      case Op::kAtMost: return value <= bound;
      case Op::kBelow: return value < bound;
      case Op::kAtLeast: return value >= bound;
    }
    return false;
  }
  const char* OpText() const { return op == Op::kAtMost ? "<=" : op == Op::kBelow ? "<" : ">="; }
};
inline Goal AtMost(double bound) { return {Goal::Op::kAtMost, bound}; }
inline Goal Below(double bound) { return {Goal::Op::kBelow, bound}; }
inline Goal AtLeast(double bound) { return {Goal::Op::kAtLeast, bound}; }

// Whether the command line picked benchmarks with --benchmark_filter.
inline bool& Filtered() {
  static bool filtered = false;
  return filtered;
}

// One line per figure, the form `scripts/bench --summary` collects:
//   figure <name> (<unit>): <value>[; goal <op> <bound>: met|not met]
// A figure that was not measured (its benchmark failed or did not run)
// reads "none" and, with a goal, "not met": it is never left out, unless a
// filter left its benchmarks out on purpose.
inline void PrintFigure(const std::string& name, const std::string& unit, std::optional<double> value,
                        std::optional<Goal> goal = std::nullopt) {
  if (!value && Filtered()) return;
  std::string line = "figure " + name + " (" + unit + "): ";
  char number[64];
  if (value) {
    std::snprintf(number, sizeof(number), "%.4g", *value);
    line += number;
  } else {
    line += "none";
  }
  if (goal) {
    std::snprintf(number, sizeof(number), "%g", goal->bound);
    line += std::string("; goal ") + goal->OpText() + " " + number + ": " +
            (value && goal->MetBy(*value) ? "met" : "not met");
  }
  std::printf("%s\n", line.c_str());
}

// A subject measured against a baseline, with what its ratio and its
// difference (microseconds per iteration) should keep, if anything.
struct RatioPair {
  std::string subject;
  std::string baseline;
  std::optional<Goal> ratioGoal = std::nullopt;
  std::optional<Goal> differenceGoal = std::nullopt;
};

// Initialises libbenchmark. Unless the command line says otherwise, every
// benchmark runs five repetitions in random interleaved order, so load and
// drift reach subject and baseline alike.
inline void Initialize(int argc, char** argv) {
#if defined(WEBRTC_POSIX)
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
#endif
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(),
                       [&](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  Filtered() = given("--benchmark_filter");
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

// Runs the program's benchmarks, then prints subject / baseline for each pair
// that ran, a figure line for each pair (and for its difference where that
// has a goal), and whatever `more` prints from the results.
inline int RunWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs,
                         const std::function<void(const RatioReporter&)>& more = {}) {
  Initialize(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const RatioPair& pair : pairs) {
    auto c = reporter.Compare(pair.subject, pair.baseline);
    if (c)
      std::printf("ratio %s / %s: %.2f, difference %+.3f us (medians of interleaved pairs)\n", pair.subject.c_str(),
                  pair.baseline.c_str(), c->ratio, c->differenceUs);
    PrintFigure(pair.subject + " / " + pair.baseline, "ratio", c ? std::optional(c->ratio) : std::nullopt,
                pair.ratioGoal);
    if (pair.differenceGoal)
      PrintFigure(pair.subject + " - " + pair.baseline, "us", c ? std::optional(c->differenceUs) : std::nullopt,
                  pair.differenceGoal);
  }
  if (more) more(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvane::bench
