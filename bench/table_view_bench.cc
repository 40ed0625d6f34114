// One update batch of 100 changes (70 % inserts near row 0, 20 % reloads,
// 10 % deletes) on a 10,000-row table that is not laid out during the
// batch, against the same changes on heights kept in a vector with the
// running offsets rebuilt after every change.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/table_view.h"

namespace {

constexpr int64_t kRows = 10000;
// The table grows by 60 rows a batch; it starts over past this many.
constexpr int64_t kRowsLimit = 11000;
constexpr double kEstimate = 44;

struct Change {
  enum Kind { kInsert, kReload, kDelete } kind;
  int64_t row;
};

// Deterministic, so every iteration replays the same batch: k % 10 below 7 inserts at (k * 7) %
// 16, 7 and 8 reload at (k * 997) % kRows (k = 7 gives 6979), and 9 deletes at (k * 13) % 32 (k =
// 9 gives 21), so 70 inserts, 20 reloads and 10 deletes, a net gain of 60 rows.
std::vector<Change> Batch() {
  std::vector<Change> changes;
  for (int64_t k = 0; k < 100; ++k) {
    if (k % 10 < 7) {
      changes.push_back({Change::kInsert, (k * 7) % 16});
    } else if (k % 10 < 9) {
      changes.push_back({Change::kReload, (k * 997) % kRows});
    } else {
      changes.push_back({Change::kDelete, (k * 13) % 32});
    }
  }
  return changes;
}

class CountSource : public ui::TableViewDataSource {
 public:
  int64_t numberOfRows(ui::TableView&, int64_t) override { return rows; }
  std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override { return nullptr; }
  int64_t rows = kRows;
};

void BM_TableBatch(benchmark::State& state) {
  auto source = std::make_shared<CountSource>();
  auto table = ui::Make<ui::TableView>();
  table->setFrame({0, 0, 390, 844});
  table->setDataSource(source);
  table->reloadData();
  const std::vector<Change> batch = Batch();
  for (auto _ : state) {
    // From 10,000 rows at 60 a batch, the 17th batch reaches 11,020 and the next iteration resets,
    // outside the timed part.
    if (source->rows > kRowsLimit) {
      state.PauseTiming();
      source->rows = kRows;
      table->reloadData();
      state.ResumeTiming();
    }
    // Raised before the batch by the net 60, so the source's count already matches what the table
    // holds after endUpdates applies the inserts and deletes.
    source->rows += 60;
    table->beginUpdates();
    for (const Change& c : batch) {
      ui::IndexPath p{0, c.row};
      switch (c.kind) {
        case Change::kInsert: table->insertRows({p}, ui::RowAnimation::kTop); break;
        case Change::kReload: table->reloadRows({p}, ui::RowAnimation::kNone); break;
        case Change::kDelete: table->deleteRows({p}, ui::RowAnimation::kFade); break;
      }
    }
    table->endUpdates();
    benchmark::DoNotOptimize(table->contentSize());
  }
}
BENCHMARK(BM_TableBatch);

// Each of the 100 changes is followed by a full rebuild of the offsets, about 10,000 additions
// each, so a batch costs around a million.
void BM_NaiveHeights(benchmark::State& state) {
  std::vector<double> heights(kRows, kEstimate);
  std::vector<double> offsets;
  auto rebuild = [&] {
    offsets.assign(heights.size() + 1, 0);
    for (size_t i = 0; i < heights.size(); ++i) offsets[i + 1] = offsets[i] + heights[i];
  };
  const std::vector<Change> batch = Batch();
  for (auto _ : state) {
    // Grows by 60 a batch like the table, and resets at the same limit.
    if (static_cast<int64_t>(heights.size()) > kRowsLimit) {
      state.PauseTiming();
      heights.assign(kRows, kEstimate);
      state.ResumeTiming();
    }
    for (const Change& c : batch) {
      // Every index stays in range: inserts go at 15 or below, deletes at 31 or below, and reloads
      // below 10,000, while the vector never shrinks below 10,000 entries.
      auto at = heights.begin() + c.row;
      switch (c.kind) {
        case Change::kInsert: heights.insert(at, kEstimate); break;
        case Change::kReload: *at = kEstimate; break;
        case Change::kDelete: heights.erase(at); break;
      }
      rebuild();
    }
    benchmark::DoNotOptimize(offsets.back());
  }
}
BENCHMARK(BM_NaiveHeights);

}  // namespace

int main(int argc, char** argv) {
  // The goal is a time ratio of BM_TableBatch to BM_NaiveHeights of at most 0.3.
  return corvane::bench::RunWithRatios(argc, argv, {{"BM_TableBatch", "BM_NaiveHeights", corvane::bench::AtMost(0.3)}});
}
