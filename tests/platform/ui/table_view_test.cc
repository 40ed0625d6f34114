#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/table_view.h"
#include "platform/ui/view_animation.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Rect;
using namespace std::chrono_literals;

// A cell that shows one row id and is as high as it was told.
class RowCell : public TableViewCell {
 public:
  std::string className() const override { return "RowCell"; }
  void prepareForReuse() override {
    ++*reuses;
    id.clear();
  }
  graphics::Size sizeThatFits(graphics::Size size) const override { return {size.width, height}; }

  std::string id;
  double height = 44;
  std::shared_ptr<int> reuses;
};

// Rows are ids in one section; measured heights come from `heights` (44
// when absent), estimates from `estimates` (the table's when absent).
class Rows : public TableViewDataSource, public TableViewDelegate {
 public:
  int64_t numberOfRows(TableView&, int64_t) override { return static_cast<int64_t>(ids.size()); }
  std::shared_ptr<TableViewCell> cellForRow(TableView& table, IndexPath p) override {
    auto cell = std::static_pointer_cast<RowCell>(table.dequeue("row", p));
    cell->reuses = reuses;
    cell->id = ids[static_cast<size_t>(p.row)];
    auto h = heights.find(cell->id);
    cell->height = h == heights.end() ? 44 : h->second;
    return cell;
  }
  std::optional<double> estimatedHeightForRow(TableView&, IndexPath p) override {
    auto e = estimates.find(ids[static_cast<size_t>(p.row)]);
    if (e == estimates.end()) return std::nullopt;
    return e->second;
  }
  void willDisplayCell(TableView&, TableViewCell& cell, IndexPath p) override {
    displayed.push_back(static_cast<RowCell&>(cell).id + "@" + std::to_string(cell.frame().height()));
  }

  std::vector<std::string> ids;
  std::map<std::string, double> heights;
  std::map<std::string, double> estimates;
  std::vector<std::string> displayed;
  std::shared_ptr<int> reuses = std::make_shared<int>(0);
};

std::vector<std::string> Ids(int n, const std::string& prefix = "r") {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

class TableViewTest : public UiFixture {
 public:
  TableViewTest() {
    table_ = AddView<TableView>(window_, Rect(0, 0, 320, 400));
    table_->registerCell<RowCell>("row");
    table_->setDataSource(rows_);
    table_->setTableDelegate(rows_);
  }

  // The ids of the cells on screen, top to bottom.
  std::vector<std::string> Shown() {
    std::vector<std::string> ids;
    for (auto& cell : table_->visibleCells()) ids.push_back(static_cast<RowCell&>(*cell).id);
    return ids;
  }

  std::shared_ptr<Rows> rows_ = std::make_shared<Rows>();
  std::shared_ptr<TableView> table_;
};

TEST_F(TableViewTest, MixedBatchAppliesInCallOrderAndRecordsIt) {
  rows_->ids = {"a", "b", "c", "d", "e"};
  table_->reloadData();
  table_->layoutIfNeeded();
  corvane::testing::PlatformLogCapture log;

  // The script's order: inserts as the list grows, then replaces and
  // removes against the grown list.
  rows_->ids = {"x", "a", "B", "d", "e"};
  SetAnimationsEnabled(false);
  table_->beginUpdates();
  table_->insertRows({{0, 0}}, RowAnimation::kTop);
  table_->insertRows({{0, 9}}, RowAnimation::kTop);  // past the end: skipped
  table_->reloadRows({{0, 2}}, RowAnimation::kNone);  // b, now at 2
  table_->deleteRows({{0, 3}}, RowAnimation::kFade);  // c, now at 3
  table_->endUpdates();
  SetAnimationsEnabled(true);

  ASSERT_EQ(table_->updateRecords().size(), 1u);
  const TableUpdateRecord& record = table_->updateRecords()[0];
  using K = TableUpdateOperation::Kind;
  ASSERT_EQ(record.operations.size(), 3u);
  EXPECT_EQ(record.operations[0].kind, K::kInsert);
  EXPECT_EQ(record.operations[0].animation, RowAnimation::kTop);
  EXPECT_EQ(record.operations[1].kind, K::kReload);
  EXPECT_EQ(record.operations[1].indexPath, (IndexPath{0, 2}));
  EXPECT_EQ(record.operations[2].kind, K::kDelete);
  EXPECT_EQ(record.operations[2].animation, RowAnimation::kFade);
  EXPECT_FALSE(record.animationsEnabled);
  EXPECT_FALSE(record.reloadedData);
  EXPECT_EQ(log.Count("skipping the insert of row 9 of section 0"), 1u);
  EXPECT_EQ(Shown(), rows_->ids);
}

TEST_F(TableViewTest, CountMismatchAtTheEndLogsAndReloads) {
  rows_->ids = Ids(5);
  table_->layoutIfNeeded();
  corvane::testing::PlatformLogCapture log;
  rows_->ids = Ids(7, "n");
  table_->insertRows({{0, 0}}, RowAnimation::kTop);  // one insert for two new rows
  ASSERT_EQ(table_->updateRecords().size(), 1u);
  EXPECT_TRUE(table_->updateRecords()[0].reloadedData);
  EXPECT_EQ(log.Count("7 rows in section 0 of the data source, 6 in the table"), 1u);
  EXPECT_EQ(table_->numberOfRows(0), 7);
  EXPECT_EQ(Shown(), rows_->ids);
}

TEST_F(TableViewTest, CellsAreReusedWhileScrolling) {
  rows_->ids = Ids(200);
  table_->layoutIfNeeded();
  size_t visible = table_->visibleCells().size();
  EXPECT_EQ(visible, 10u);  // 400 / 44, rounded up
  for (int y = 0; y < 200 * 44 - 400; y += 30) {
    table_->setContentOffset({0, static_cast<double>(y)});
    table_->layoutIfNeeded();
  }
  EXPECT_LE(table_->cellsCreated(), visible + 2);
  EXPECT_GT(*rows_->reuses, 150);
  EXPECT_EQ(Shown().back(), "r199");
  EXPECT_EQ(table_->cellForRow({0, 0}), nullptr) << "off screen";
  EXPECT_EQ(table_->dequeue("nobody-registered", {0, 0}), nullptr);
}

TEST_F(TableViewTest, RowsUseEstimatesUntilDisplayedThenTheirOwnHeight) {
  rows_->ids = Ids(100);
  for (const auto& id : rows_->ids) rows_->heights[id] = 60;
  rows_->estimates["r50"] = 10;
  table_->setEstimatedRowHeight(30);
  table_->reloadData();
  // Nothing displayed yet: every row at its estimate.
  EXPECT_EQ(table_->rectForRow({0, 51})->minY(), 50 * 30 + 10);
  EXPECT_EQ(table_->contentSize().height, 99 * 30 + 10);

  table_->layoutIfNeeded();
  // 400 / 60: rows 0..6 measured, the rest still estimated.
  EXPECT_TRUE(table_->isRowMeasured({0, 6}));
  EXPECT_FALSE(table_->isRowMeasured({0, 7}));
  EXPECT_EQ(table_->rectForRow({0, 51})->minY(), 7 * 60 + 43 * 30 + 10);
  EXPECT_EQ(rows_->displayed.front(), "r0@60.000000");
  EXPECT_EQ(rows_->displayed.size(), 7u);

  // A reloaded row goes back to its estimate until shown again.
  table_->reloadRows({{0, 3}}, RowAnimation::kNone);
  EXPECT_FALSE(table_->isRowMeasured({0, 3}));
  table_->layoutIfNeeded();
  EXPECT_TRUE(table_->isRowMeasured({0, 3}));
  EXPECT_EQ(table_->rectForRow({0, 4})->minY(), 4 * 60);
}

// The inverted list: flipped, with its 28-point inset at the table's start,
// which is the visual bottom.
TEST_F(TableViewTest, FlippedTableWithInsetShowsRowZeroAtTheVisualBottom) {
  rows_->ids = Ids(50);
  table_->setTransform(graphics::AffineTransform::VerticalFlip());
  table_->setContentInset({28, 0, 0, 0});
  EXPECT_FALSE(table_->scrollToRow({0, 0}, ScrollPosition::kTop, false));
  EXPECT_EQ(table_->contentOffset().y, -28);
  std::vector<IndexPath> visible = table_->indexPathsForVisibleRows();
  // Content from -28 to 372: rows 0..8 (row 8 spans 352..396).
  ASSERT_EQ(visible.size(), 9u);
  EXPECT_EQ(visible.back(), (IndexPath{0, 8}));
  Rect row0 = table_->cellForRow({0, 0})->convertRectTo(table_->cellForRow({0, 0})->bounds(), nullptr);
  EXPECT_EQ(row0, Rect(0, 400 - 28 - 44, 320, 44));

  // A drag down the screen shows the older rows, which sit above.
  touches_.drag({160, 100}, {160, 300}, 10, 400ms);
  EXPECT_GT(table_->contentOffset().y, -28);
}

TEST_F(TableViewTest, ScrollToRowPositionsWithinTheInsets) {
  rows_->ids = Ids(50);
  table_->setContentInset({20, 0, 30, 0});
  table_->layoutIfNeeded();
  struct Case {
    ScrollPosition position;
    int64_t row;
    double offset;
  } cases[] = {
      {ScrollPosition::kTop, 10, 440 - 20},
      {ScrollPosition::kBottom, 10, 484 - 400 + 30},
      {ScrollPosition::kMiddle, 10, 462 - 20 - (400 - 50) / 2.0},
      {ScrollPosition::kTop, 0, -20},
      {ScrollPosition::kTop, 49, 50 * 44 + 30 - 400},  // no further than the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.position) * 100 + c.row);
    EXPECT_FALSE(table_->scrollToRow({0, c.row}, c.position, false));
    EXPECT_DOUBLE_EQ(table_->contentOffset().y, c.offset);
  }

  table_->setContentOffset({0, 100});
  for (IndexPath missing : {IndexPath{0, 50}, IndexPath{1, 0}, IndexPath{0, -1}}) {
    std::optional<TableError> error = table_->scrollToRow(missing, ScrollPosition::kBottom, true);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->reason.empty());
  }
  touches_.wait(1s);
  EXPECT_EQ(table_->contentOffset().y, 100);
}

// Removing rows while reading the far end: the rows left stay on screen.
TEST_F(TableViewTest, RemovalThatShrinksBelowTheOffsetKeepsRowsOnScreen) {
  for (bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "upright");
    rows_->ids = Ids(40);
    for (const auto& id : rows_->ids) rows_->heights[id] = 58;
    table_->setTransform(flipped ? graphics::AffineTransform::VerticalFlip() : graphics::AffineTransform());
    table_->setContentInset({28, 0, 0, 0});
    table_->reloadData();
    table_->scrollToRow({0, 39}, ScrollPosition::kBottom, false);
    table_->layoutIfNeeded();
    table_->scrollToRow({0, 39}, ScrollPosition::kBottom, false);
    ASSERT_FALSE(table_->visibleCells().empty());
    ASSERT_GT(table_->contentOffset().y, 1000);

    table_->beginUpdates();
    std::vector<IndexPath> removed;
    for (int i = 0; i < 30; ++i) {
      rows_->ids.erase(rows_->ids.begin());
      removed.push_back({0, 0});
    }
    table_->deleteRows(removed, RowAnimation::kNone);
    table_->endUpdates();
    table_->layoutIfNeeded();
    EXPECT_EQ(table_->contentSize().height, 10 * 58);
    // The far end, as far as 400 points show it.
    std::vector<std::string> shown = Shown();
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_EQ(shown.back(), "r39");
    EXPECT_EQ(table_->contentOffset().y, 10 * 58 - 400);
    EXPECT_GE(table_->contentOffset().y, table_->minimumContentOffset().y);
    EXPECT_LE(table_->contentOffset().y, table_->maximumContentOffset().y);
  }
}

// Rows never displayed are taller than their 44-point estimates (58, and a
// 400-point image every seventh row): one scroll puts the row at the visual
// top, in an upright table (top) and a flipped one (bottom, as the inverted
// list asks), or as far as the content goes.
TEST_F(TableViewTest, OneScrollToRowLandsOverRowsNeverDisplayed) {
  for (bool flipped : {false, true}) {
    for (int64_t k : {3, 14, 20, 38}) {
      SCOPED_TRACE(std::string(flipped ? "flipped" : "upright") + " row " + std::to_string(k));
      rows_->ids = Ids(40);
      for (size_t i = 0; i < rows_->ids.size(); ++i) rows_->heights[rows_->ids[i]] = i % 7 == 6 ? 400 : 58;
      table_->setTransform(flipped ? graphics::AffineTransform::VerticalFlip() : graphics::AffineTransform());
      table_->setContentInset({28, 0, 0, 0});
      // Scrolled before the first layout, as a first load's row is.
      table_->reloadData();
      table_->setContentOffset({0, -28});
      ASSERT_FALSE(table_->isRowMeasured({0, k}));
      EXPECT_FALSE(table_->scrollToRow({0, k}, flipped ? ScrollPosition::kBottom : ScrollPosition::kTop, false));
      std::shared_ptr<TableViewCell> cell = table_->cellForRow({0, k});
      ASSERT_TRUE(cell);
      Rect onScreen = cell->convertRectTo(cell->bounds(), nullptr);
      // Rows near the list's far end (upright) or its start (flipped, the
      // visual bottom) cannot reach the visual top: as far as it goes.
      if (k == (flipped ? 3 : 38)) {
        EXPECT_EQ(table_->contentOffset().y,
                  flipped ? table_->minimumContentOffset().y : table_->maximumContentOffset().y);
      } else {
        EXPECT_EQ(onScreen.minY(), flipped ? 0 : 28);
      }
      EXPECT_EQ(onScreen.height(), rows_->heights[rows_->ids[static_cast<size_t>(k)]]);
    }
  }
}

TEST_F(TableViewTest, BadIndexesOutsideABatchAreSkippedNotFatal) {
  rows_->ids = Ids(3);
  table_->layoutIfNeeded();
  corvane::testing::PlatformLogCapture log;
  table_->deleteRows({{0, 3}, {0, -1}, {2, 0}}, RowAnimation::kFade);
  table_->reloadRows({{0, 7}}, RowAnimation::kNone);
  EXPECT_EQ(log.Count("TableView: skipping"), 4u);
  EXPECT_EQ(table_->numberOfRows(0), 3);
  EXPECT_EQ(Shown(), rows_->ids);
}

}  // namespace
}  // namespace ui
