// The message list.
// BM_ApplyBatch: one updateRows batch of 100 change records (70 % inserts
// near row 0, 20 % replaces, 10 % removes) on a 10,000-row list whose table
// lays nothing out during the call (it is 0 points high; the screen's
// layout is BM_LayoutScreen's), against BM_NaiveBatch, the same records on
// a vector of rows and a vector of heights with the running offsets rebuilt
// after every record. Goals: ratio at most 0.5, at most 0.5 ms a batch.
// BM_LayoutScreen: the first 390 x 844 screen of a 60-row fixture with the
// fixed text metrics: cells configured, content rendered, measured and laid
// out; against BM_RawYogaScreen, equivalent node trees measuring the same
// texts through Yoga's C API. Goals: ratio at most 8, at most 4 ms.
#include <benchmark/benchmark.h>

#include <yoga/Yoga.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/theme/fonts.h"
#include "bench/ratio_reporter.h"
#include "chat/images/chat_assets.h"
#include "chat/list/message_view_controller.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/value.h"
#include "platform/image/image_loader.h"
#include "platform/text/text_layout.h"
#include "platform/text/text_measurer.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/text_measurement.h"

namespace {

using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;

// --- One batch on 10,000 rows

constexpr int64_t kRows = 10000;
// The list grows by 60 rows a batch; it starts over past this many.
constexpr int64_t kRowsLimit = 11000;
constexpr double kEstimate = 44;

Value Row(int64_t n) {
  return MakeDictionary({{"type", 1},
                         {"message", MakeDictionary({{"type", 0}, {"id", std::to_string(n)}, {"content", "hello"}})}});
}

Value Record(uint64_t changeType, int64_t index) {
  Value record = Row(index);
  record.dictionary()->set("changeType", changeType);
  record.dictionary()->set("index", index);
  return record;
}

// Insert indexes are positions as the list grows; replaces and removes
// apply from the last record to the first, after every insert.
Value Batch() {
  Value batch = Value::NewArray();
  for (int64_t k = 0; k < 100; ++k) {
    if (k % 10 < 7) {
      batch.array()->push_back(Record(1, (k * 7) % 16));
    } else if (k % 10 < 9) {
      batch.array()->push_back(Record(2, (k * 997) % kRows));
    } else {
      batch.array()->push_back(Record(3, (k * 13) % 32));
    }
  }
  return batch;
}

Value FirstLoad(int64_t count) {
  Value rows = Value::NewArray();
  for (int64_t i = 0; i < count; ++i) rows.array()->push_back(Row(i));
  return rows;
}

void BM_ApplyBatch(benchmark::State& state) {
  auto list = cvn::CVNMessageViewController::initWithEventDispatcher({});
  list->tableView()->setFrame({0, 0, 390, 0});
  const Value load = FirstLoad(kRows);
  list->updateRows(load);
  foundation::RunLoop::Main()->runPending();
  const Value batch = Batch();
  for (auto _ : state) {
    if (static_cast<int64_t>(list->rows()->size()) > kRowsLimit) {
      state.PauseTiming();
      list->clearRows();
      list->updateRows(load);
      foundation::RunLoop::Main()->runPending();
      state.ResumeTiming();
    }
    list->updateRows(batch);
    benchmark::DoNotOptimize(list->tableView()->contentSize());
  }
  foundation::RunLoop::Main()->runPending();
}
BENCHMARK(BM_ApplyBatch)->Unit(benchmark::kMicrosecond);

void BM_NaiveBatch(benchmark::State& state) {
  const Value load = FirstLoad(kRows);
  std::vector<Value> rows(load.array()->begin(), load.array()->end());
  std::vector<double> heights(kRows, kEstimate);
  std::vector<double> offsets;
  auto rebuild = [&] {
    offsets.assign(heights.size() + 1, 0);
    for (size_t i = 0; i < heights.size(); ++i) offsets[i + 1] = offsets[i] + heights[i];
  };
  const Value batch = Batch();
  const foundation::Array& records = *batch.array();
  for (auto _ : state) {
    if (static_cast<int64_t>(rows.size()) > kRowsLimit) {
      state.PauseTiming();
      rows.assign(load.array()->begin(), load.array()->end());
      heights.assign(kRows, kEstimate);
      state.ResumeTiming();
    }
    for (const Value& record : records) {
      if (record["changeType"].toUInt64() != 1u) continue;
      const size_t index = record["index"].toUInt64().value_or(0);
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), record);
      heights.insert(heights.begin() + static_cast<std::ptrdiff_t>(index), kEstimate);
      rebuild();
    }
    for (auto it = records.items().rbegin(); it != records.items().rend(); ++it) {
      const uint64_t changeType = (*it)["changeType"].toUInt64().value_or(0);
      const size_t index = (*it)["index"].toUInt64().value_or(0);
      if (changeType == 2) {
        rows[index] = *it;
        heights[index] = kEstimate;
      } else if (changeType == 3) {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
        heights.erase(heights.begin() + static_cast<std::ptrdiff_t>(index));
      } else {
        continue;
      }
      rebuild();
    }
    benchmark::DoNotOptimize(offsets.back());
  }
}
BENCHMARK(BM_NaiveBatch)->Unit(benchmark::kMicrosecond);

// --- The first screen of 60 rows

constexpr double kWidth = 390;
constexpr double kHeight = 844;

std::string Words(int n, int seed) {
  static const char* words[] = {"hello", "there", "message", "list", "a", "screen", "of", "rows", "with", "text"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += words[(seed + i * 7) % 10];
  }
  return out;
}

// Row i: a separator every 15th row, else a message whose header (name and
// time) shows every third row, with text of 4 to 40 words.
struct FixtureRow {
  bool separator;
  bool header;
  std::string name;
  std::string time;
  std::string text;
};

std::vector<FixtureRow> Fixture() {
  std::vector<FixtureRow> rows;
  for (int i = 0; i < 60; ++i) {
    FixtureRow row;
    row.separator = i % 15 == 14;
    row.header = i % 3 == 0;
    row.name = "user" + std::to_string(i % 7);
    row.time = "Today at 12:" + std::to_string(10 + i % 50);
    row.text = row.separator ? "January " + std::to_string(i) : Words(4 + (i * 13) % 37, i);
    rows.push_back(row);
  }
  return rows;
}

Value FixtureRows() {
  Value rows = Value::NewArray();
  for (const FixtureRow& f : Fixture()) {
    if (f.separator) {
      rows.array()->push_back(MakeDictionary({{"type", 0}, {"text", f.text}, {"color", 4288256409.0}}));
      continue;
    }
    Value message = MakeDictionary(
        {{"type", 0},
         {"id", f.name + f.time},
         {"state", "SENT"},
         {"mentioned", false},
         {"timestamp", f.time},
         {"content", MakeArray({MakeDictionary({{"type", "text"}, {"content", f.text}})})}});
    if (f.header) {
      message.dictionary()->set("username", f.name);
      message.dictionary()->set("avatarURL", "https://cdn.example/avatars/" + f.name + ".png");
    }
    rows.array()->push_back(MakeDictionary({{"type", 1}, {"message", message}}));
  }
  return rows;
}

// Pictures never arrive (and nothing leaves the machine).
class NoImageLoader : public image::ImageLoader {
 public:
  image::CancelImageLoad load(std::string_view, image::ImageCachePolicy, graphics::Size, double, bool,
                              image::ResizeMode, image::ImageLoadCompletion) override {
    return [] {};
  }
};

void BM_LayoutScreen(benchmark::State& state) {
  ui::SetTextMeasurer(std::make_shared<text::FixedMetricMeasurer>());
  image::SetSharedImageLoader(std::make_shared<NoImageLoader>());
  cvn::RegisterChatAssets();  // the pictures the app draws itself, as at start-up
  auto list = cvn::CVNMessageViewController::initWithEventDispatcher({});
  list->tableView()->setFrame({0, 0, kWidth, kHeight});
  list->setInverted(true);
  const Value fixture = FixtureRows();
  int64_t rowsShown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    list->clearRows();
    const Value rows = fixture.deepCopy();
    state.ResumeTiming();
    list->updateRows(rows);
    // The fade and the scroll to the newest row, then the layout pass.
    foundation::RunLoop::Main()->runPending();
    list->tableView()->layoutIfNeeded();
    rowsShown = static_cast<int64_t>(list->tableView()->indexPathsForVisibleRows().size());
  }
  foundation::RunLoop::Main()->runPending();
  state.counters["rows"] = static_cast<double>(rowsShown);
  image::SetSharedImageLoader(nullptr);
  ui::SetTextMeasurer(nullptr);
}
BENCHMARK(BM_LayoutScreen)->Unit(benchmark::kMicrosecond);

// A text leaf: its own layout at the width Yoga offers.
struct TextLeaf {
  text::AttributedString text;
  graphics::Font font;
  text::TextMeasurer* measurer;
};

YGSize MeasureText(YGNodeRef node, float width, YGMeasureMode widthMode, float, YGMeasureMode) {
  auto* leaf = static_cast<TextLeaf*>(YGNodeGetContext(node));
  text::TextLayoutOptions options;
  options.width = widthMode == YGMeasureModeUndefined ? std::numeric_limits<double>::infinity() : width;
  options.font = leaf->font;
  text::TextLayout layout(leaf->text, options, *leaf->measurer);
  const graphics::Size used = layout.usedSize();
  return {static_cast<float>(used.width), static_cast<float>(used.height)};
}

YGNodeRef Leaf(std::vector<std::unique_ptr<TextLeaf>>& leaves, const std::string& s, graphics::Font font,
               text::TextMeasurer& measurer) {
  text::Attributes attributes;
  attributes.font = font;
  leaves.push_back(std::make_unique<TextLeaf>(TextLeaf{text::AttributedString(s, attributes), font, &measurer}));
  YGNodeRef node = YGNodeNew();
  YGNodeSetContext(node, leaves.back().get());
  YGNodeSetMeasureFunc(node, MeasureText);
  return node;
}

// The message row's shape: padding, a 40-point avatar, a column of the
// header line and the text.
YGNodeRef RowTree(const FixtureRow& f, std::vector<std::unique_ptr<TextLeaf>>& leaves, text::TextMeasurer& measurer) {
  YGNodeRef root = YGNodeNew();
  YGNodeStyleSetWidth(root, static_cast<float>(kWidth));
  if (f.separator) {
    YGNodeStyleSetFlexDirection(root, YGFlexDirectionRow);
    YGNodeStyleSetPadding(root, YGEdgeAll, 6);
    YGNodeInsertChild(root, Leaf(leaves, f.text, cvn::primaryBoldFontOfSize(12), measurer), 0);
    return root;
  }
  YGNodeStyleSetFlexDirection(root, YGFlexDirectionRow);
  YGNodeStyleSetPadding(root, YGEdgeLeft, 8);
  YGNodeStyleSetPadding(root, YGEdgeRight, 14);
  YGNodeStyleSetPadding(root, YGEdgeBottom, 2);
  YGNodeStyleSetPadding(root, YGEdgeTop, f.header ? 16 : 4);
  uint32_t child = 0;
  if (f.header) {
    YGNodeRef avatar = YGNodeNew();
    YGNodeStyleSetWidth(avatar, 40);
    YGNodeStyleSetHeight(avatar, 40);
    YGNodeInsertChild(root, avatar, child++);
  }
  YGNodeRef column = YGNodeNew();
  YGNodeStyleSetFlexGrow(column, 1);
  YGNodeStyleSetFlexShrink(column, 1);
  YGNodeStyleSetMargin(column, YGEdgeLeft, f.header ? 10 : 50);
  if (f.header) {
    YGNodeRef head = YGNodeNew();
    YGNodeStyleSetFlexDirection(head, YGFlexDirectionRow);
    YGNodeInsertChild(head, Leaf(leaves, f.name, cvn::primarySemiboldFontOfSize(16), measurer), 0);
    YGNodeInsertChild(head, Leaf(leaves, f.time, cvn::primaryRegularFontOfSize(12), measurer), 1);
    YGNodeInsertChild(column, head, 0);
  }
  YGNodeInsertChild(column, Leaf(leaves, f.text, cvn::primaryRegularFontOfSize(15), measurer),
                    YGNodeGetChildCount(column));
  YGNodeInsertChild(root, column, child);
  return root;
}

void BM_RawYogaScreen(benchmark::State& state) {
  text::FixedMetricMeasurer measurer;
  const std::vector<FixtureRow> fixture = Fixture();
  int64_t rowsShown = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<TextLeaf>> leaves;
    double y = 0;
    rowsShown = 0;
    for (const FixtureRow& f : fixture) {
      if (y >= kHeight) break;
      YGNodeRef root = RowTree(f, leaves, measurer);
      YGNodeCalculateLayout(root, static_cast<float>(kWidth), YGUndefined, YGDirectionLTR);
      y += YGNodeLayoutGetHeight(root);
      YGNodeFreeRecursive(root);
      ++rowsShown;
    }
    benchmark::DoNotOptimize(y);
  }
  state.counters["rows"] = static_cast<double>(rowsShown);
}
BENCHMARK(BM_RawYogaScreen)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using corvane::bench::AtMost;
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_ApplyBatch", "BM_NaiveBatch", AtMost(0.5)}, {"BM_LayoutScreen", "BM_RawYogaScreen", AtMost(8)}},
      [](const corvane::bench::RatioReporter& reporter) {
        for (auto [name, bound] : {std::pair{"BM_ApplyBatch", 0.5}, std::pair{"BM_LayoutScreen", 4.0}}) {
          auto us = reporter.MedianUs(name);
          corvane::bench::PrintFigure(name, "ms", us ? std::optional(*us / 1000) : std::nullopt, AtMost(bound));
        }
      });
}
