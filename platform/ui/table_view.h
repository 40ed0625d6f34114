#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/reuse_pool.h"
#include "platform/ui/row_heights.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/table_view_cell.h"

namespace ui {

class TableView;

struct IndexPath {
  int64_t section = 0;
  int64_t row = 0;  // the item, in a collection
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

enum class RowAnimation : int {
  kFade = 0,
  kRight = 1,
  kLeft = 2,
  kTop = 3,
  kBottom = 4,
  kNone = 5,
  kMiddle = 6,
  kAutomatic = 100,
};

enum class ScrollPosition : int { kNone = 0, kTop = 1, kMiddle = 2, kBottom = 3 };

// What a table could not do, for the caller to record (a scroll to a row
// that does not exist).
struct TableError {
  std::string name;
  std::string reason;
};

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int64_t numberOfSections(TableView& table) { return 1; }
  virtual int64_t numberOfRows(TableView& table, int64_t section) = 0;
  // Usually a cell from table.dequeue(...); null shows an empty plain cell.
  virtual std::shared_ptr<TableViewCell> cellForRow(TableView& table, IndexPath indexPath) = 0;
};

class TableViewDelegate : public ScrollViewDelegate {
 public:
  // The height to assume for a row until its cell is displayed; none: the
  // table's estimated row height.
  virtual std::optional<double> estimatedHeightForRow(TableView& table, IndexPath indexPath) {
    return std::nullopt;
  }
  // The cell has its frame (its measured height) and is about to show.
  virtual void willDisplayCell(TableView& table, TableViewCell& cell, IndexPath indexPath) {}
  virtual void didEndDisplayingCell(TableView& table, TableViewCell& cell, IndexPath indexPath) {}
};

// One operation of an update batch, as the table applied it.
struct TableUpdateOperation {
  enum class Kind { kInsert, kDelete, kReload };
  Kind kind;
  IndexPath indexPath;
  RowAnimation animation;
};

// An update batch: its operations in call order (the ones skipped for a bad
// index left out), whether view animations were enabled at its end, and
// whether it fell back to reloading everything (the data source's counts
// disagreed).
struct TableUpdateRecord {
  std::vector<TableUpdateOperation> operations;
  bool animationsEnabled = true;
  bool reloadedData = false;
};

// Rows stacked top to bottom, section after section, each as high as its
// cell wants to be at the table's width (sizeThatFits({width, 0})), or its
// estimate until its cell has been displayed. A row keeps its measured
// height until it is reloaded or the width changes, so a row scrolled out
// and back is not measured again. Only the rows inside the
// bounds have cells; cells that leave go to a reuse pool per identifier.
// Cells are placed at the layout pass after a change (scrolling, updates,
// reloads). A flipped table (an inverted list) lays out in its own
// coordinates. Main thread only.
//
// Updates: between beginUpdates and endUpdates, inserts, deletes and
// reloads apply in call order, each index checked against the row count of
// that moment (a bad one is logged and skipped). At the end the data
// source's counts must match the table's, else the table logs and reloads
// everything. Outside a batch each call is a batch of its own.
class TableView : public ScrollView {
 public:
  static constexpr double kDefaultEstimatedRowHeight = 44;

  TableView();
  std::string className() const override { return "UITableView"; }

  std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
  std::shared_ptr<TableViewDelegate> tableDelegate() const { return tableDelegate_.lock(); }
  // Also the scroll view's delegate.
  void setTableDelegate(std::weak_ptr<TableViewDelegate> delegate);

  double estimatedRowHeight() const { return estimatedRowHeight_; }
  void setEstimatedRowHeight(double height);
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool allows) { allowsSelection_ = allows; }

  // Cells.
  void registerCell(const std::string& identifier, ReusePool<TableViewCell>::Factory factory);
  template <class T>
  void registerCell(const std::string& identifier) {
    registerCell(identifier, [] { return Make<T>(); });
  }
  // A waiting cell (after prepareForReuse) or a new one; null with a log
  // line for an identifier nobody registered.
  std::shared_ptr<TableViewCell> dequeue(const std::string& identifier, IndexPath indexPath);
  // Cells the table has made; cells waiting for reuse.
  size_t cellsCreated() const { return pool_.createdCount(); }
  size_t cellsWaiting() const { return pool_.waitingCount(); }
  // How many times a row's cell was measured (sizeThatFits) so far.
  size_t rowsMeasured() const { return rowsMeasured_; }
  // How many times reloadData ran (scenario counters).
  size_t reloads() const { return reloads_; }

  // Counts as the table knows them (from the last reload and the updates
  // since).
  int64_t numberOfSections() const { return static_cast<int64_t>(sectionCounts_.size()); }
  int64_t numberOfRows(int64_t section) const;

  void reloadData();
  void reloadRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation);
  void beginUpdates();
  void endUpdates();
  void insertRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation);
  void deleteRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation);
  // The batches so far, oldest first (the last 64).
  const std::vector<TableUpdateRecord>& updateRecords() const { return updateRecords_; }

  // Geometry, in the table's own coordinates; rows not yet displayed use
  // their estimates. None for a row that does not exist.
  std::optional<graphics::Rect> rectForRow(IndexPath indexPath) const;
  bool isRowMeasured(IndexPath indexPath) const;
  // Rows inside the bounds, top to bottom, and their cells (laid out now).
  std::vector<IndexPath> indexPathsForVisibleRows();
  std::vector<std::shared_ptr<TableViewCell>> visibleCells();
  // The cell of a row on screen, else null.
  std::shared_ptr<TableViewCell> cellForRow(IndexPath indexPath);

  // Scrolls the row to the top, middle or bottom of the area inside the
  // content insets (none: as little as shows it), within the reachable
  // offsets. The rows the new offset shows are measured first, so the row
  // lands where asked even when the rows around it were never displayed. A
  // row that does not exist scrolls nowhere and gives the error.
  std::optional<TableError> scrollToRow(IndexPath indexPath, ScrollPosition position, bool animated);

  void layoutSubviews() override;

 private:
  enum class Change { kInsert, kDelete, kReload };
  std::optional<size_t> flatIndex(IndexPath indexPath) const;
  IndexPath indexPathAt(size_t flat) const;
  double estimateFor(IndexPath indexPath);
  void readCounts();
  void apply(Change change, const std::vector<IndexPath>& indexPaths, RowAnimation animation);
  void recycle(size_t flat);
  void updateContentSize();
  void tile();
  void tileOnce();
  // Heights measured at another width go back to their estimates.
  void forgetHeightsAtOtherWidths();
  void measure(size_t row, TableViewCell& cell);
  // Measures the rows not measured yet between the two offsets; false when
  // there were none.
  bool measureRowsIn(double top, double bottom);

  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> tableDelegate_;
  double estimatedRowHeight_ = kDefaultEstimatedRowHeight;
  bool allowsSelection_ = true;
  ReusePool<TableViewCell> pool_;

  std::vector<int64_t> sectionCounts_;
  RowHeights heights_;
  bool loaded_ = false;  // counts read at least once
  // Cells on screen by flat row.
  std::map<size_t, std::shared_ptr<TableViewCell>> visible_;
  int updateDepth_ = 0;
  TableUpdateRecord pending_;
  std::vector<TableUpdateRecord> updateRecords_;
  bool tiling_ = false;
  double measuredWidth_ = 0;  // the width the measured heights belong to
  size_t rowsMeasured_ = 0;
  size_t reloads_ = 0;
};

}  // namespace ui
