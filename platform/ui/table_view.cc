/*
 * Keeps a table's rows as one flat sequence across sections, each with a height that starts as an
 * estimate and becomes measured once a cell is sized at the current width, and places cells only
 * on rows inside the bounds. readCounts loads the section counts and estimates from the data
 * source; tile, run from layout, gets cells from the data source, measures and frames them, and
 * sends rows that left back to the reuse pool through recycle. Inserts, deletes and reloads edit
 * the counts, heights and visible cells in place inside a begin/end batch, whose end checks that
 * the data source agrees and otherwise reloads everything. scrollToRow measures the rows around
 * its target before moving, so the offset lands on measured heights.
 */
#include "platform/ui/table_view.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/foundation/log.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view_animation.h"

namespace ui {

using graphics::Rect;

namespace {

// endUpdates keeps only this many batch records; the 65th push drops the oldest.
constexpr size_t kUpdateRecordsKept = 64;

std::string Describe(IndexPath p) {
  return "row " + std::to_string(p.row) + " of section " + std::to_string(p.section);
}

// Indexes the array by the Change value's integer, so the names must stay in the same order as the
// Change values.
const char* ChangeName(int change) {
  static const char* names[] = {"insert", "delete", "reload"};
  return names[change];
}

}  // namespace

TableView::TableView() = default;

void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
  UI_CHECK_MAIN_THREAD();
  dataSource_ = std::move(dataSource);
  // Only asks for a layout; counts already loaded are not read again here.
  setNeedsLayout();
}

void TableView::setTableDelegate(std::weak_ptr<TableViewDelegate> delegate) {
  UI_CHECK_MAIN_THREAD();
  // Copied rather than moved, because the same object is also handed to the scroll view as its
  // delegate and hears the scrolling calls too.
  tableDelegate_ = delegate;
  setDelegate(std::move(delegate));
}

void TableView::setEstimatedRowHeight(double height) {
  UI_CHECK_MAIN_THREAD();
  // A NaN, infinite, zero or negative height falls back to the default; rows already estimated
  // keep their heights.
  estimatedRowHeight_ = std::isfinite(height) && height > 0 ? height : kDefaultEstimatedRowHeight;
}

void TableView::registerCell(const std::string& identifier, ReusePool<TableViewCell>::Factory factory) {
  UI_CHECK_MAIN_THREAD();
  pool_.registerClass(identifier, std::move(factory));
}

// The index path is not used; a null cell is returned, with a log line, when no factory is
// registered for the identifier.
std::shared_ptr<TableViewCell> TableView::dequeue(const std::string& identifier, IndexPath) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<TableViewCell> cell = pool_.dequeue(identifier);
  if (!cell) {
    foundation::Log(foundation::LogLevel::kError,
                    "TableView: no cell class registered for \"" + identifier + "\"");
  }
  return cell;
}

int64_t TableView::numberOfRows(int64_t section) const {
  UI_CHECK_MAIN_THREAD();
  // A section out of range reads as empty rather than failing.
  if (section < 0 || section >= numberOfSections()) return 0;
  return sectionCounts_[static_cast<size_t>(section)];
}

// Sums the row counts of the sections before the path's own: with counts {3, 2}, row 1 of section
// 1 is flat 4. An out-of-range row yields nullopt, so a path one past its section's end is
// refused.
std::optional<size_t> TableView::flatIndex(IndexPath p) const {
  if (p.section < 0 || p.section >= numberOfSections() || p.row < 0) return std::nullopt;
  if (p.row >= sectionCounts_[static_cast<size_t>(p.section)]) return std::nullopt;
  size_t flat = 0;
  for (int64_t s = 0; s < p.section; ++s) flat += static_cast<size_t>(sectionCounts_[static_cast<size_t>(s)]);
  return flat + static_cast<size_t>(p.row);
}

// The inverse of flatIndex: with counts {3, 2}, flat 4 walks 4 − 3 = 1 into section 1, giving row
// 1 of section 1. A flat index past every row gives row 0 of the section count.
IndexPath TableView::indexPathAt(size_t flat) const {
  for (size_t s = 0; s < sectionCounts_.size(); ++s) {
    size_t count = static_cast<size_t>(sectionCounts_[s]);
    if (flat < count) return {static_cast<int64_t>(s), static_cast<int64_t>(flat)};
    flat -= count;
  }
  return {static_cast<int64_t>(sectionCounts_.size()), 0};
}

double TableView::estimateFor(IndexPath p) {
  if (auto d = tableDelegate()) {
    std::optional<double> h = d->estimatedHeightForRow(*this, p);
    // Zero is accepted as an estimate; a missing, NaN or negative answer uses the table-wide
    // estimate.
    if (h && std::isfinite(*h) && *h >= 0) return *h;
  }
  return estimatedRowHeight_;
}

void TableView::readCounts() {
  sectionCounts_.clear();
  std::shared_ptr<TableViewDataSource> source = dataSource();
  if (source) {
    // Negative counts from the data source are read as zero, and no data source means no sections.
    int64_t sections = std::max<int64_t>(source->numberOfSections(*this), 0);
    for (int64_t s = 0; s < sections; ++s) {
      sectionCounts_.push_back(std::max<int64_t>(source->numberOfRows(*this, s), 0));
    }
  }
  std::vector<double> estimates;
  for (size_t s = 0; s < sectionCounts_.size(); ++s) {
    for (int64_t r = 0; r < sectionCounts_[s]; ++r) {
      estimates.push_back(estimateFor({static_cast<int64_t>(s), r}));
    }
  }
  heights_.assign(std::move(estimates));
  loaded_ = true;
}

// Calls the delegate before the counts change, so a row being deleted is still reported under its
// own index path; a row with no cell does nothing.
void TableView::recycle(size_t flat) {
  auto it = visible_.find(flat);
  if (it == visible_.end()) return;
  std::shared_ptr<TableViewCell> cell = std::move(it->second);
  visible_.erase(it);
  if (auto d = tableDelegate()) d->didEndDisplayingCell(*this, *cell, indexPathAt(flat));
  pool_.enqueue(std::move(cell));
}

void TableView::reloadData() {
  UI_CHECK_MAIN_THREAD();
  // Held so that a delegate dropping the last owner during the recycles does not end the view
  // mid-call.
  ++reloads_;
  std::shared_ptr<View> keep = shared();
  while (!visible_.empty()) recycle(visible_.begin()->first);
  readCounts();
  updateContentSize();
  setNeedsLayout();
}

void TableView::beginUpdates() {
  UI_CHECK_MAIN_THREAD();
  // Batches nest: only the outermost begin clears the pending record, and only the matching
  // outermost end applies it.
  if (updateDepth_++ == 0) pending_ = {};
}

void TableView::endUpdates() {
  UI_CHECK_MAIN_THREAD();
  if (updateDepth_ == 0) {
    foundation::Log(foundation::LogLevel::kWarning, "TableView: endUpdates without beginUpdates");
    return;
  }
  if (--updateDepth_ > 0) return;
  std::shared_ptr<View> keep = shared();
  // The outermost end verifies the data source against the counts the edits produced: a table of 3
  // rows that had one row inserted expects 4 from the data source, and any disagreement logs and
  // reloads all rows.
  TableUpdateRecord record = std::move(pending_);
  pending_ = {};
  record.animationsEnabled = AreAnimationsEnabled();
  if (!loaded_) {
    // Nothing shown yet: the first load reads the counts as they are now.
    reloadData();
  } else {
    std::shared_ptr<TableViewDataSource> source = dataSource();
    int64_t sections = source ? std::max<int64_t>(source->numberOfSections(*this), 0) : 0;
    std::string mismatch;
    if (sections != numberOfSections()) {
      mismatch = std::to_string(sections) + " sections in the data source, " +
                 std::to_string(numberOfSections()) + " in the table";
    }
    for (int64_t s = 0; mismatch.empty() && s < sections; ++s) {
      int64_t rows = source->numberOfRows(*this, s);
      if (rows != numberOfRows(s)) {
        mismatch = std::to_string(rows) + " rows in section " + std::to_string(s) +
                   " of the data source, " + std::to_string(numberOfRows(s)) + " in the table";
      }
    }
    if (!mismatch.empty()) {
      foundation::Log(foundation::LogLevel::kError,
                      "TableView: after the updates there are " + mismatch + "; reloading all rows");
      record.reloadedData = true;
      reloadData();
    } else {
      updateContentSize();
      setNeedsLayout();
    }
  }
  updateRecords_.push_back(std::move(record));
  // Erasing the front keeps the record list at the newest entries.
  if (updateRecords_.size() > kUpdateRecordsKept) updateRecords_.erase(updateRecords_.begin());
}

void TableView::insertRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation) {
  apply(Change::kInsert, indexPaths, animation);
}

void TableView::deleteRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation) {
  apply(Change::kDelete, indexPaths, animation);
}

void TableView::reloadRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation) {
  apply(Change::kReload, indexPaths, animation);
}

// Wraps the edits in its own batch, so a call stands alone or joins an outer batch. Each path is
// applied to the counts already changed by the paths before it: deleting row 1 then row 2 of one
// section removes the old rows 1 and 3.
void TableView::apply(Change change, const std::vector<IndexPath>& indexPaths, RowAnimation animation) {
  UI_CHECK_MAIN_THREAD();
  beginUpdates();
  std::shared_ptr<View> keep = shared();
  for (const IndexPath& p : indexPaths) {
    // Before the first load there is nothing to edit; endUpdates then reads the counts as the data
    // source has them.
    if (!loaded_) break;  // the batch's end loads the table
    // An insert may name the row just past the end of its section.
    bool inRange = p.section >= 0 && p.section < numberOfSections() && p.row >= 0 &&
                   p.row < numberOfRows(p.section) + (change == Change::kInsert ? 1 : 0);
    // With 3 rows in the section, an insert at row 3 is kept and a delete or reload of row 3 is
    // skipped; for a section that does not exist the log reports 0 rows.
    if (!inRange) {
      foundation::Log(foundation::LogLevel::kError,
                      std::string("TableView: skipping the ") + ChangeName(static_cast<int>(change)) +
                          " of " + Describe(p) + ": the section has " +
                          std::to_string(numberOfRows(p.section)) + " rows");
      continue;
    }
    size_t start = 0;
    // Computed here rather than with flatIndex, which refuses the one-past-the-end row an insert
    // may name.
    for (int64_t s = 0; s < p.section; ++s) start += static_cast<size_t>(sectionCounts_[static_cast<size_t>(s)]);
    size_t flat = start + static_cast<size_t>(p.row);
    // Rebuilds the visible map with every row at or after from moved by delta, so cells stay keyed
    // to their rows after an insert or delete.
    auto shift = [this](size_t from, int delta) {
      std::map<size_t, std::shared_ptr<TableViewCell>> moved;
      for (auto& [row, cell] : visible_) {
        moved.emplace(row >= from ? row + static_cast<size_t>(delta) : row, std::move(cell));
      }
      visible_ = std::move(moved);
    };
    switch (change) {
      case Change::kInsert:
        shift(flat, 1);
        ++sectionCounts_[static_cast<size_t>(p.section)];
        heights_.insert(flat, estimateFor(p));
        pending_.operations.push_back({TableUpdateOperation::Kind::kInsert, p, animation});
        break;
      case Change::kDelete:
        // Recycled before the shift and the count change, so its index path is still right in the
        // delegate call, and the rows after it then move down one.
        recycle(flat);
        shift(flat + 1, -1);
        --sectionCounts_[static_cast<size_t>(p.section)];
        heights_.erase(flat);
        pending_.operations.push_back({TableUpdateOperation::Kind::kDelete, p, animation});
        break;
      case Change::kReload:
        // The row goes back to an estimate and loses its cell, so the next tile asks the data
        // source for a fresh cell and measures it.
        recycle(flat);
        heights_.setEstimate(flat, estimateFor(p));
        pending_.operations.push_back({TableUpdateOperation::Kind::kReload, p, animation});
        break;
    }
  }
  endUpdates();
}

std::optional<Rect> TableView::rectForRow(IndexPath p) const {
  UI_CHECK_MAIN_THREAD();
  std::optional<size_t> flat = flatIndex(p);
  if (!flat) return std::nullopt;
  // The height may still be an estimate; isRowMeasured tells which.
  return Rect(0, heights_.offset(*flat), bounds().size.width, heights_.height(*flat));
}

bool TableView::isRowMeasured(IndexPath p) const {
  UI_CHECK_MAIN_THREAD();
  std::optional<size_t> flat = flatIndex(p);
  return flat && heights_.isMeasured(*flat);
}

// The content is as wide as the bounds and as tall as the sum of all row heights, measured or
// estimated.
void TableView::updateContentSize() { setContentSize({bounds().size.width, heights_.totalHeight()}); }

void TableView::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  tile();
}

void TableView::forgetHeightsAtOtherWidths() {
  double width = bounds().size.width;
  // On a width change every measured row goes back to its estimate, to be measured again as it
  // comes on screen.
  if (width == measuredWidth_) return;
  // Heights measured at another width are only estimates now.
  for (size_t row = 0; row < heights_.size(); ++row) {
    if (heights_.isMeasured(row)) heights_.setEstimate(row, estimateFor(indexPathAt(row)));
  }
  measuredWidth_ = width;
}

void TableView::measure(size_t row, TableViewCell& cell) {
  if (heights_.isMeasured(row)) return;
  // Sized for the table's width with no height limit; a row already measured keeps its height.
  heights_.setMeasured(row, cell.sizeThatFits({bounds().size.width, 0}).height);
  ++rowsMeasured_;
}

// Walks from the row at top until the running y reaches bottom, adding each row's height after it
// is measured. Rows off screen borrow a cell from the data source and leave it in the pool.
// Returns whether any row was measured, which drives scrollToRow's loop.
bool TableView::measureRowsIn(double top, double bottom) {
  bool measured = false;
  std::shared_ptr<TableViewDataSource> source = dataSource();
  size_t first = heights_.rowAt(top);
  double y = heights_.offset(first);
  for (size_t row = first; row < heights_.size() && y < bottom; y += heights_.height(row++)) {
    if (heights_.isMeasured(row)) continue;
    if (auto it = visible_.find(row); it != visible_.end()) {
      measure(row, *it->second);
    } else {
      // Measured only: the cell waits in the pool for the row's display.
      std::shared_ptr<TableViewCell> cell = source ? source->cellForRow(*this, indexPathAt(row)) : nullptr;
      if (!cell) cell = Make<TableViewCell>();
      measure(row, *cell);
      pool_.enqueue(std::move(cell));
    }
    measured = true;
  }
  return measured;
}

// Places a cell on every row inside the bounds, measuring rows as they come
// on screen, and takes the cells of rows that left back to the pool.
void TableView::tile() {
  // Guards against re-entry from layouts the data source or delegate start while cells are being
  // placed, and from the offset moves the content size may cause.
  if (tiling_) return;
  tiling_ = true;
  std::shared_ptr<View> keep = shared();
  if (!loaded_) readCounts();
  // Rows measured shorter than their estimates may shrink the content under
  // the offset, which then moves back into range: tile again there. Each
  // further pass needs rows measured anew, so a few passes settle it.
  for (int pass = 0; pass < 4; ++pass) {
    graphics::Point offset = contentOffset();
    tileOnce();
    if (contentOffset() == offset) break;
  }
  tiling_ = false;
}

// Recycles twice: first the rows off screen by the old heights, freeing cells for the incoming
// rows, then after the rows are measured the ones beyond the last row that now fits.
// willDisplayCell comes only after both, and only for rows that kept their cell.
void TableView::tileOnce() {
  Rect visibleRect = bounds();
  double width = visibleRect.size.width;
  forgetHeightsAtOtherWidths();
  size_t first = heights_.rowAt(visibleRect.minY());
  // Rows surely gone go back first, so the rows coming in can reuse them.
  std::vector<size_t> gone;
  for (const auto& [row, cell] : visible_) {
    // Row offsets here may still be estimates; the second pass below catches rows that measuring
    // pushed off screen.
    if (row < first || heights_.offset(row) >= visibleRect.maxY()) gone.push_back(row);
  }
  for (size_t row : gone) recycle(row);
  std::vector<std::pair<size_t, std::shared_ptr<TableViewCell>>> appeared;
  size_t last = first;  // one past the last row shown
  double y = heights_.offset(first);
  std::shared_ptr<TableViewDataSource> source = dataSource();
  for (size_t row = first; row < heights_.size() && y < visibleRect.maxY(); ++row) {
    last = row + 1;
    std::shared_ptr<TableViewCell> cell;
    bool isNew = false;
    if (auto it = visible_.find(row); it != visible_.end()) {
      cell = it->second;
    } else {
      IndexPath p = indexPathAt(row);
      if (source) cell = source->cellForRow(*this, p);
      if (!cell) cell = Make<TableViewCell>();
      isNew = true;
    }
    measure(row, *cell);
    double h = heights_.height(row);
    cell->setFrame(Rect(0, y, width, h));
    if (isNew) {
      visible_[row] = cell;
      // Inserted at index 0, behind the other subviews; a cell already in this table is not
      // inserted again.
      if (cell->superview().get() != this) insertSubview(cell, 0);
      appeared.emplace_back(row, cell);
    }
    y += h;
  }
  gone.clear();
  for (const auto& [row, cell] : visible_) {
    if (row < first || row >= last) gone.push_back(row);
  }
  for (size_t row : gone) recycle(row);
  updateContentSize();
  if (auto d = tableDelegate()) {
    for (auto& [row, cell] : appeared) {
      if (visible_.count(row)) d->willDisplayCell(*this, *cell, indexPathAt(row));
    }
  }
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() {
  UI_CHECK_MAIN_THREAD();
  // Runs any pending layout first so the answer matches the screen, except when called during
  // tiling, where it would re-enter. Rows come in ascending flat order.
  if (!tiling_) layoutIfNeeded();
  std::vector<IndexPath> paths;
  for (const auto& [row, cell] : visible_) paths.push_back(indexPathAt(row));
  return paths;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() {
  UI_CHECK_MAIN_THREAD();
  if (!tiling_) layoutIfNeeded();
  std::vector<std::shared_ptr<TableViewCell>> cells;
  for (const auto& [row, cell] : visible_) cells.push_back(cell);
  return cells;
}

std::shared_ptr<TableViewCell> TableView::cellForRow(IndexPath p) {
  UI_CHECK_MAIN_THREAD();
  if (!tiling_) layoutIfNeeded();
  std::optional<size_t> flat = flatIndex(p);
  // Null for a path that does not exist or a row with no cell on screen.
  if (!flat) return nullptr;
  auto it = visible_.find(*flat);
  return it == visible_.end() ? nullptr : it->second;
}

std::optional<TableError> TableView::scrollToRow(IndexPath p, ScrollPosition position, bool animated) {
  UI_CHECK_MAIN_THREAD();
  // Loads the counts if no layout has yet, so a call before the first layout can find the row.
  if (!loaded_) readCounts();
  std::optional<Rect> row = rectForRow(p);
  if (!row) {
    return TableError{"TableRowOutOfRange", "scrollToRow: " + Describe(p) + " does not exist (" +
                                                std::to_string(numberOfRows(p.section)) +
                                                " rows in the section)"};
  }
  std::shared_ptr<View> keep = shared();
  graphics::EdgeInsets inset = contentInset();
  double height = bounds().size.height;
  double current = contentOffset().y;
  // With a view 600 tall, insets 100 on top and 0 at the bottom, a row whose middle is at 1000
  // scrolls to 650 for kMiddle, putting it at the middle of the 500 points below the inset. kNone
  // moves only when the row is partly hidden above or below the inset area. The result is clamped
  // into the scroll range.
  auto target = [&] {
    updateContentSize();
    // The data source may have changed the rows while its cells were made.
    std::optional<Rect> rect = rectForRow(p);
    if (!rect) return current;
    const Rect& r = *rect;
    double y = current;
    switch (position) {
      case ScrollPosition::kTop: y = r.minY() - inset.top; break;
      case ScrollPosition::kBottom: y = r.maxY() - height + inset.bottom; break;
      case ScrollPosition::kMiddle:
        y = r.midY() - inset.top - (height - inset.top - inset.bottom) / 2;
        break;
      case ScrollPosition::kNone:
        if (r.minY() < current + inset.top) {
          y = r.minY() - inset.top;
        } else if (r.maxY() > current + height - inset.bottom) {
          y = r.maxY() - height + inset.bottom;
        }
        break;
    }
    return std::clamp(y, minimumContentOffset().y, maximumContentOffset().y);
  };
  // Rows never displayed stand at their estimates, and measuring them moves
  // the row: measure what the offset would show until the offset holds, so
  // one call lands. Each further round measures rows anew.
  forgetHeightsAtOtherWidths();
  double y = target();
  while (measureRowsIn(y, y + height)) y = target();
  // The offset moves only after the rows are measured, whether animated or not; the x offset is
  // kept.
  setContentOffset({contentOffset().x, y}, animated);
  return std::nullopt;
}

}  // namespace ui
