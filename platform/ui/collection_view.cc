/*
 * Shows sectioned items in a vertical flow layout and keeps views only for the items and headers
 * whose frames meet the bounds. Per-section item counts are read from the weak data source, lazily
 * at the first layout or batch, and cached in counts_. prepareLayout feeds those counts, plus any
 * delegate insets and header heights, to the FlowLayout. tile() then reuses or creates views for
 * what is on screen and returns the rest to the reuse pools. performBatchUpdates applies gathered
 * section deletes and inserts to the cached counts, checks them against the data source, and logs
 * each batch as a CollectionUpdateRecord.
 */
#include "platform/ui/collection_view.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/main_thread.h"

namespace ui {

using graphics::Rect;

namespace {

// updateRecords_ keeps at most this many batches; when a batch is added past the cap, the oldest
// one is dropped.
constexpr size_t kUpdateRecordsKept = 64;

}  // namespace

CollectionView::CollectionView() = default;

void CollectionView::invalidateLayout() {
  UI_CHECK_MAIN_THREAD();
  layout_.invalidate();
  setNeedsLayout();
}

void CollectionView::setDataSource(std::weak_ptr<CollectionViewDataSource> dataSource) {
  UI_CHECK_MAIN_THREAD();
  dataSource_ = std::move(dataSource);
  setNeedsLayout();
}

void CollectionView::setCollectionDelegate(std::weak_ptr<CollectionViewDelegate> delegate) {
  UI_CHECK_MAIN_THREAD();
  collectionDelegate_ = delegate;
  setDelegate(std::move(delegate));
  invalidateLayout();
}

void CollectionView::registerCell(const std::string& identifier,
                                  ReusePool<CollectionViewCell>::Factory factory) {
  UI_CHECK_MAIN_THREAD();
  cells_.registerClass(identifier, std::move(factory));
}

void CollectionView::registerHeader(const std::string& identifier,
                                    ReusePool<CollectionReusableView>::Factory factory) {
  UI_CHECK_MAIN_THREAD();
  headers_.registerClass(identifier, std::move(factory));
}

std::shared_ptr<CollectionViewCell> CollectionView::dequeueCell(const std::string& identifier, IndexPath) {
  UI_CHECK_MAIN_THREAD();
  auto cell = cells_.dequeue(identifier);
  if (!cell) {
    foundation::Log(foundation::LogLevel::kError,
                    "CollectionView: no cell class registered for \"" + identifier + "\"");
  }
  return cell;
}

std::shared_ptr<CollectionReusableView> CollectionView::dequeueHeader(const std::string& identifier,
                                                                      IndexPath) {
  UI_CHECK_MAIN_THREAD();
  auto header = headers_.dequeue(identifier);
  if (!header) {
    foundation::Log(foundation::LogLevel::kError,
                    "CollectionView: no header class registered for \"" + identifier + "\"");
  }
  return header;
}

int64_t CollectionView::numberOfItems(int64_t section) const {
  UI_CHECK_MAIN_THREAD();
  if (section < 0 || section >= numberOfSections()) return 0;
  return counts_[static_cast<size_t>(section)];
}

// Negative section or item counts from the data source are clamped to 0. Without a live data
// source, the collection has no sections.
void CollectionView::readCounts() {
  counts_.clear();
  if (auto source = dataSource()) {
    int64_t sections = std::max<int64_t>(source->numberOfSections(*this), 0);
    for (int64_t s = 0; s < sections; ++s) counts_.push_back(std::max<int64_t>(source->numberOfItems(*this, s), 0));
  }
  loaded_ = true;
  // The cached frames were built from the old counts, so they must be rebuilt at the next
  // prepareLayout.
  layout_.invalidate();
}

// Returns every displayed cell and header to its pool and empties both maps, so the next tile asks
// the data source for each view again.
void CollectionView::recycleAll() {
  for (auto& [path, cell] : visibleCells_) cells_.enqueue(std::move(cell));
  visibleCells_.clear();
  for (auto& [section, header] : visibleHeaders_) headers_.enqueue(std::move(header));
  visibleHeaders_.clear();
}

void CollectionView::reloadData() {
  UI_CHECK_MAIN_THREAD();
  recycleAll();
  readCounts();
  setNeedsLayout();
}

void CollectionView::deleteSections(const std::vector<int64_t>& sections) {
  UI_CHECK_MAIN_THREAD();
  // Outside a batch, a lone call wraps itself in a one-shot batch and applies at once through the
  // same path. The lambda captures by reference, which holds because performBatchUpdates runs it
  // before returning.
  if (!inBatch_) return performBatchUpdates([&] { deleteSections(sections); });
  batch_.deletedSections.insert(batch_.deletedSections.end(), sections.begin(), sections.end());
}

void CollectionView::insertSections(const std::vector<int64_t>& sections) {
  UI_CHECK_MAIN_THREAD();
  if (!inBatch_) return performBatchUpdates([&] { insertSections(sections); });
  batch_.insertedSections.insert(batch_.insertedSections.end(), sections.begin(), sections.end());
}

void CollectionView::performBatchUpdates(const std::function<void()>& updates,
                                         std::function<void(bool)> completion) {
  UI_CHECK_MAIN_THREAD();
  // Holds a strong reference so the view outlives this call even if a data source or updates
  // callback releases it.
  std::shared_ptr<View> keep = shared();
  // A nested call only adds its changes to the open batch. The outer call applies them all, though
  // a nested completion is still posted.
  if (inBatch_) {
    // Nested: part of the batch already open.
    if (updates) updates();
  } else {
    batch_ = {};
    inBatch_ = true;
    if (updates) updates();
    inBatch_ = false;
    CollectionUpdateRecord record = std::move(batch_);
    batch_ = {};
    // With no counts read yet there is nothing to patch, so the data source's current counts are
    // taken as they stand.
    if (!loaded_) {
      readCounts();
    } else {
      std::vector<int64_t> deleted = record.deletedSections;
      std::sort(deleted.begin(), deleted.end());
      deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
      // Deletes use pre-batch indexes and go from highest to lowest, so an erase never shifts an
      // index still to come. Example: counts {3,5,2} with deletes {0,2} erase index 2, giving
      // {3,5}, then index 0, giving {5}.
      for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
        if (*it < 0 || *it >= numberOfSections()) {
          foundation::Log(foundation::LogLevel::kError,
                          "CollectionView: skipping the delete of section " + std::to_string(*it) + " of " +
                              std::to_string(numberOfSections()));
          continue;
        }
        counts_.erase(counts_.begin() + *it);
      }
      // Inserts use post-batch indexes and go from lowest to highest. An index equal to the
      // section count appends. Example: inserting {0,2} into {5} gives {a,5}, then {a,5,b}, where
      // a and b are the data source's counts for those sections.
      std::vector<int64_t> inserted = record.insertedSections;
      std::sort(inserted.begin(), inserted.end());
      inserted.erase(std::unique(inserted.begin(), inserted.end()), inserted.end());
      std::shared_ptr<CollectionViewDataSource> source = dataSource();
      for (int64_t s : inserted) {
        if (s < 0 || s > numberOfSections()) {
          foundation::Log(foundation::LogLevel::kError,
                          "CollectionView: skipping the insert of section " + std::to_string(s) + " of " +
                              std::to_string(numberOfSections()));
          continue;
        }
        int64_t items = source ? std::max<int64_t>(source->numberOfItems(*this, s), 0) : 0;
        counts_.insert(counts_.begin() + s, items);
      }
      // Compares the patched counts with a fresh read of the data source, section by section. A
      // missing data source counts as a disagreement.
      bool agree = source && source->numberOfSections(*this) == numberOfSections();
      for (int64_t s = 0; agree && s < numberOfSections(); ++s) {
        agree = source->numberOfItems(*this, s) == counts_[static_cast<size_t>(s)];
      }
      if (!agree) {
        foundation::Log(foundation::LogLevel::kError,
                        "CollectionView: the data source's counts disagree after the section updates; "
                        "reloading all items");
        record.reloadedData = true;
        // Recovers from the mismatch by discarding the patched counts, and the record notes that
        // the batch ended in a full reload.
        readCounts();
      }
    }
    // Every displayed view is recycled after any batch, because the index paths of kept views may
    // no longer match their sections.
    recycleAll();
    layout_.invalidate();
    setNeedsLayout();
    updateRecords_.push_back(std::move(record));
    if (updateRecords_.size() > kUpdateRecordsKept) updateRecords_.erase(updateRecords_.begin());
  }
  if (completion) {
    // Posted to the main run loop rather than called here, so the completion runs after this call
    // has returned; it is always passed true.
    foundation::RunLoop::Main()->perform([completion = std::move(completion)] { completion(true); });
  }
}

void CollectionView::prepareLayout() {
  // The first layout pass loads the counts if neither reloadData nor a batch has done so.
  if (!loaded_) readCounts();
  double width = bounds().size.width;
  // The layout is rebuilt only after an invalidation or a change of bounds width; scrolling alone
  // reuses the prepared frames.
  if (layout_.isPrepared() && width == preparedWidth_) return;
  std::shared_ptr<CollectionViewDelegate> d = collectionDelegate();
  std::vector<FlowLayout::SectionInput> input;
  for (int64_t s = 0; s < numberOfSections(); ++s) {
    FlowLayout::SectionInput section;
    section.items = counts_[static_cast<size_t>(s)];
    section.inset = layout_.sectionInset;
    section.headerHeight = layout_.headerReferenceSize.height;
    if (d) {
      if (auto inset = d->insetForSection(*this, s)) section.inset = *inset;
      // Only the height of the delegate's header size is used; the layout takes the width from the
      // bounds.
      if (auto size = d->referenceSizeForHeader(*this, s)) section.headerHeight = size->height;
    }
    input.push_back(section);
  }
  layout_.prepare(width, input);
  preparedWidth_ = width;
  // The content size comes from the newly prepared layout, so the scroll range follows every
  // count, inset or width change.
  setContentSize(layout_.contentSize());
}

// Prepares the layout if needed but creates no views. An item outside the counts gets no frame.
std::optional<Rect> CollectionView::layoutAttributesForItem(IndexPath p) {
  UI_CHECK_MAIN_THREAD();
  prepareLayout();
  return layout_.itemFrame(p.section, p.row);
}

void CollectionView::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  tile();
}

// Runs one tiling pass: recycles what left the bounds, then walks every item frame, reusing a
// visible view by index path or asking the data source for a new one.
void CollectionView::tile() {
  // Guards against re-entry, because data source and delegate callbacks run inside this pass and
  // may trigger layout.
  if (tiling_) return;
  tiling_ = true;
  std::shared_ptr<View> keep = shared();
  prepareLayout();
  Rect visible = bounds();
  std::shared_ptr<CollectionViewDataSource> source = dataSource();
  // What left the screen goes back first, so what comes in can reuse it.
  for (auto it = visibleCells_.begin(); it != visibleCells_.end();) {
    std::optional<Rect> frame = layout_.itemFrame(it->first.section, it->first.row);
    if (frame && frame->intersects(visible)) {
      ++it;
    } else {
      cells_.enqueue(std::move(it->second));
      it = visibleCells_.erase(it);
    }
  }
  for (auto it = visibleHeaders_.begin(); it != visibleHeaders_.end();) {
    // The header frame depends on the visible rect and the top content inset, so it is recomputed
    // on every pass rather than cached.
    std::optional<Rect> frame = layout_.headerFrame(it->first, visible, contentInset().top);
    if (frame && frame->intersects(visible)) {
      ++it;
    } else {
      headers_.enqueue(std::move(it->second));
      it = visibleHeaders_.erase(it);
    }
  }
  std::vector<std::pair<IndexPath, std::shared_ptr<CollectionViewCell>>> newCells;
  std::vector<std::pair<int64_t, std::shared_ptr<CollectionReusableView>>> newHeaders;
  std::map<IndexPath, std::shared_ptr<CollectionViewCell>> cells;
  std::map<int64_t, std::shared_ptr<CollectionReusableView>> headers;
  // Walks every item frame of every section, so each pass costs time in proportion to the total
  // item count, not just the visible ones.
  for (int64_t s = 0; s < numberOfSections(); ++s) {
    const auto& frames = layout_.itemFrames(s);
    for (size_t i = 0; i < frames.size(); ++i) {
      if (!frames[i].intersects(visible)) continue;
      IndexPath p{s, static_cast<int64_t>(i)};
      std::shared_ptr<CollectionViewCell> cell;
      if (auto it = visibleCells_.find(p); it != visibleCells_.end()) {
        // A view still on screen is moved out of the old map, which leaves in visibleCells_ only
        // entries this pass did not reach.
        cell = std::move(it->second);
        visibleCells_.erase(it);
      } else {
        if (source) cell = source->cellForItem(*this, p);
        // A null cell from the data source, or no data source at all, falls back to an empty cell
        // so every visible item has a view.
        if (!cell) cell = Make<CollectionViewCell>();
        // Only views that are new to this pass are collected here, so willDisplay callbacks fire
        // once per appearance and not on every scroll.
        newCells.emplace_back(p, cell);
      }
      cell->setFrame(frames[i]);
      cells[p] = cell;
    }
    std::optional<Rect> header = layout_.headerFrame(s, visible, contentInset().top);
    if (!header || !header->intersects(visible)) continue;
    std::shared_ptr<CollectionReusableView> view;
    if (auto it = visibleHeaders_.find(s); it != visibleHeaders_.end()) {
      view = std::move(it->second);
      visibleHeaders_.erase(it);
    } else {
      if (source) view = source->headerForSection(*this, {s, 0});
      if (!view) view = Make<CollectionReusableView>();
      newHeaders.emplace_back(s, view);
    }
    view->setFrame(*header);
    headers[s] = view;
  }
  visibleCells_ = std::move(cells);
  visibleHeaders_ = std::move(headers);
  for (auto& [p, cell] : newCells) {
    // Inserting at index 0 puts each new cell beneath all existing subviews, including the
    // headers.
    if (cell->superview().get() != this) insertSubview(cell, 0);
  }
  // Headers above the cells that pass under them.
  for (auto& [s, header] : visibleHeaders_) {
    if (header->superview().get() != this) {
      addSubview(header);
    } else {
      bringSubviewToFront(*header);
    }
  }
  // The delegate is called after both maps are replaced, so a callback's queries see this pass's
  // views. Because tiling_ is still set, those queries do not start another layout.
  if (auto d = collectionDelegate()) {
    for (auto& [p, cell] : newCells) d->willDisplayCell(*this, *cell, p);
    for (auto& [s, header] : newHeaders) d->willDisplayHeader(*this, *header, {s, 0});
  }
  tiling_ = false;
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() {
  UI_CHECK_MAIN_THREAD();
  // Brings the views up to date first, except inside a tiling pass, where the maps are used as
  // they stand.
  if (!tiling_) layoutIfNeeded();
  std::vector<IndexPath> paths;
  for (const auto& [p, cell] : visibleCells_) paths.push_back(p);
  return paths;
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleHeaders() {
  UI_CHECK_MAIN_THREAD();
  if (!tiling_) layoutIfNeeded();
  std::vector<IndexPath> paths;
  for (const auto& [s, header] : visibleHeaders_) paths.push_back({s, 0});
  return paths;
}

std::shared_ptr<CollectionViewCell> CollectionView::cellForItem(IndexPath p) {
  UI_CHECK_MAIN_THREAD();
  if (!tiling_) layoutIfNeeded();
  auto it = visibleCells_.find(p);
  // An item that is off screen, or not yet tiled, yields null even when it exists in the data.
  return it == visibleCells_.end() ? nullptr : it->second;
}

std::shared_ptr<CollectionReusableView> CollectionView::headerForSection(int64_t section) {
  UI_CHECK_MAIN_THREAD();
  if (!tiling_) layoutIfNeeded();
  auto it = visibleHeaders_.find(section);
  return it == visibleHeaders_.end() ? nullptr : it->second;
}

}  // namespace ui
