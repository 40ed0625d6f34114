// The user search worker against a naive search written here (lower-casing
// every text per search, a full sort), over the same generated users and
// queries of one to four letters, limit 10; prints worker / naive and the
// worker's milliseconds per search.
#include <benchmark/benchmark.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/search/user_search_worker.h"
#include "bench/ratio_reporter.h"
#include "platform/foundation/notification_center.h"

namespace {

using cvn::CVNUserSearchWorker;
using foundation::MakeDictionary;
using foundation::Value;

// The user counts each benchmark runs at; main walks the same array to pair BM_Search/n with
// BM_NaiveSearch/n, so a count added here gets its ratio and per-search figure.
constexpr int64_t kUserCounts[] = {1000, 10000, 100000};
// One query of each length from one to four letters; main divides each iteration's time by the
// number of queries here, four.
const char* const kQueries[] = {"a", "ma", "tor", "elan"};

// Appends two-letter syllables until the name has at least `letters` characters, so an odd length
// runs one over: asking for 5 gives 6. About one name in three gets a capital first letter, which
// makes the case folding in both searches do work.
std::string Name(std::mt19937& random, size_t letters) {
  static const char* kSyllables[] = {"ma", "ri", "to", "el", "an", "ka", "lo", "ne", "sa", "vi",
                                     "or", "da", "ju", "be", "th", "qu", "ze", "ly"};
  std::string name;
  while (name.size() < letters) name += kSyllables[random() % 18];
  if (random() % 3 == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Users as the script sends them: id, user name, a friend flag for some,
// nicknames on a few servers (null for members without one).
const std::vector<Value>& Users(size_t count) {
  // Keyed by count, so both benchmarks at one count search the same users and each set is built
  // once; the returned reference stays valid because std::map never moves its elements.
  static std::map<size_t, std::vector<Value>> cache;
  std::vector<Value>& users = cache[count];
  if (users.empty()) {
    // A fixed seed gives the same users in every run.
    std::mt19937 random(41);
    for (size_t i = 0; i < count; ++i) {
      // The id is a string of digits, so the naive search scores it like any other text; with
      // letter queries it never matches. User names are 4 to 12 letters.
      Value user = MakeDictionary({{"id", std::to_string(100000000000000000ull + i * 7919)},
                                   {"username", Name(random, 4 + random() % 9)}});
      // The flag is a bool, which the naive search skips by key and by type.
      if (random() % 4 == 0) user.dictionary()->set("isFriend", true);
      for (int guild = 0; guild < 3; ++guild) {
        if (random() % 2) continue;
        // Each guild key is present half the time; when present it holds a 3-to-12-letter nickname
        // one time in three and a null the other two, and nulls score nothing because they are not
        // strings.
        user.dictionary()->set("guild" + std::to_string(guild),
                               random() % 3 ? Value() : Value(Name(random, 3 + random() % 10)));
      }
      users.push_back(user);
    }
  }
  return users;
}

Value Payload(const char* query) {
  return MakeDictionary({{"query", query}, {"filters", Value()}, {"limit", 10}});
}

// The naive search: the same rules, lower-casing and folding every text on
// every search and sorting every match.
std::vector<std::string> NaiveSearch(const std::vector<Value>& users, const Value& payload) {
  // `comparator` is the matched text as given and is what both searches return; `folded` breaks
  // ties between equal scores.
  struct Result {
    float score;
    std::string comparator;
    icu::UnicodeString folded;
  };
  std::string query = *payload["query"].string();
  // The folded query serves the prefix and substring tests, the lowered one the in-order letters
  // test.
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(query).foldCase();
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(query).toLower(icu::Locale::getRoot());
  std::vector<Result> results;
  for (const Value& user : users) {
    std::optional<Result> best;
    for (const auto& [key, value] : *user.dictionary()) {
      if (key == "isBot" || key == "isFriend" || !value.string()) continue;
      icu::UnicodeString text = icu::UnicodeString::fromUTF8(*value.string());
      icu::UnicodeString textFolded = icu::UnicodeString(text).foldCase();
      icu::UnicodeString textLowered = icu::UnicodeString(text).toLower(icu::Locale::getRoot());
      float score = 0;
      // A prefix scores 10 and a substring 5; otherwise a longer text containing the query's
      // letters in order scores 1. For "elan" against "elvaneri": no prefix, no substring, but e,
      // l, a, n are found at 0, 1, 3 and 4, so it scores 1.
      if (textFolded.startsWith(folded)) {
        score = 10;
      } else if (textFolded.indexOf(folded) >= 0) {
        score = 5;
      } else if (lowered.length() < textLowered.length()) {
        int32_t at = 0;
        for (int32_t i = 0; i < lowered.length() && at >= 0; ++i) {
          at = textLowered.indexOf(lowered.charAt(i), at);
          // Each search starts past the last letter found; once a letter is missing, `at` stays -1
          // and the loop ends with no score.
          if (at >= 0) ++at;
        }
        if (at >= 0) score = 1;
      } else if (lowered == textLowered) {
        score = 1;
      }
      // A user counts once, with the best score over its texts; on a tie the text met first in the
      // dictionary's order is kept, since the test is strict.
      if (score > 0 && (!best || score > best->score)) best = Result{score, *value.string(), textFolded};
    }
    if (best) results.push_back(std::move(*best));
  }
  // Highest score first, then by folded text; the stable sort keeps user order among equal folded
  // texts.
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    return a.score != b.score ? a.score > b.score : a.folded < b.folded;
  });
  std::vector<std::string> out;
  // The same limit of 10 that Payload sends to the worker.
  for (size_t i = 0; i < results.size() && i < 10; ++i) out.push_back(results[i].comparator);
  return out;
}

// The worker's comparators for one search.
std::vector<std::string> WorkerSearch(CVNUserSearchWorker& worker, const Value& payload) {
  std::vector<std::string> out;
  int owner;
  // Results are read only if the worker posts kReturnResultsNotification before searchUsers
  // returns; the observer captures `out` by reference, so it is removed before `out` goes out of
  // scope.
  foundation::NotificationCenter::Default().addObserver(
      &owner, cvn::kReturnResultsNotification, [&](const foundation::Notification& n) {
        for (const Value& r : *n.object["payload"]["results"].array()) out.push_back(*r["comparator"].string());
      });
  worker.searchUsers("bench", payload);
  foundation::NotificationCenter::Default().removeObserver(&owner);
  return out;
}

void BM_Search(benchmark::State& state) {
  // Every user goes to the worker in one batch before the checks and the timing.
  const std::vector<Value>& users = Users(state.range(0));
  CVNUserSearchWorker worker;
  Value batch = Value::NewArray();
  for (const Value& user : users) batch.array()->push_back(user);
  worker.mergeUsers(batch);
  for (const char* query : kQueries) {
    // Also fills the worker's per-user forms before timing.
    if (WorkerSearch(worker, Payload(query)) != NaiveSearch(users, Payload(query))) {
      state.SkipWithError("worker and naive search disagree");
      return;
    }
  }
  std::vector<Value> payloads;
  for (const char* query : kQueries) payloads.push_back(Payload(query));
  // Each iteration runs all four queries; the results are posted with no observer from here.
  for (auto _ : state) {
    for (const Value& payload : payloads) worker.searchUsers("bench", payload);
  }
}

void BM_NaiveSearch(benchmark::State& state) {
  const std::vector<Value>& users = Users(state.range(0));
  std::vector<Value> payloads;
  for (const char* query : kQueries) payloads.push_back(Payload(query));
  for (auto _ : state) {
    for (const Value& payload : payloads) benchmark::DoNotOptimize(NaiveSearch(users, payload));
  }
}

// Applied to both benchmarks so their arguments and units line up for the comparison.
void Counts(benchmark::internal::Benchmark* b) {
  for (int64_t n : kUserCounts) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Search)->Apply(Counts);
BENCHMARK(BM_NaiveSearch)->Apply(Counts);

}  // namespace

int main(int argc, char** argv) {
  corvane::bench::Initialize(argc, argv);
  // The reporter keeps each run's results, which Compare and MedianUs read once all benchmarks
  // have run.
  corvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int64_t n : kUserCounts) {
    const std::string subject = "BM_Search/" + std::to_string(n);
    const std::string baseline = "BM_NaiveSearch/" + std::to_string(n);
    auto c = reporter.Compare(subject, baseline);
    if (c)
      std::printf("ratio %s / BM_NaiveSearch/%lld: %.2f\n", subject.c_str(), static_cast<long long>(n), c->ratio);
    // A figure is printed even with no value, as when one side was filtered out or skipped.
    corvane::bench::PrintFigure(subject + " / " + baseline, "ratio", c ? std::optional(c->ratio) : std::nullopt);
    // Microseconds per iteration, each running every query once; the median repetition.
    std::optional<double> ms;
    if (auto us = reporter.MedianUs(subject)) {
      // A median of 2,000 microseconds an iteration gives 2000 / 1000 / 4 = 0.5 ms a search.
      ms = *us / 1000.0 / std::size(kQueries);
      std::printf("search ms users=%lld: %.3f\n", static_cast<long long>(n), *ms);
    }
    // At most 1 ms a search at 10,000 users.
    corvane::bench::PrintFigure(subject + " per search", "ms", ms,
                                n == 10000 ? std::optional(corvane::bench::AtMost(1)) : std::nullopt);
  }
  benchmark::Shutdown();
  return 0;
}
