#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/flow_layout.h"
#include "platform/ui/reuse_pool.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/table_view.h"

namespace ui {

class CollectionView;

// A section header (or another view a collection places beside its cells).
class CollectionReusableView : public ReusableView {
 public:
  CollectionReusableView() = default;
  std::string className() const override { return "UICollectionReusableView"; }

 protected:
  explicit CollectionReusableView(WithContentView content) : ReusableView(content) {}
};

// An item of a collection; subclasses put their views in the content view.
class CollectionViewCell : public CollectionReusableView {
 public:
  CollectionViewCell() : CollectionReusableView(WithContentView::kYes) {}
  std::string className() const override { return "UICollectionViewCell"; }
  View& contentView() const { return *contentViewPtr(); }
};

class CollectionViewDataSource {
 public:
  virtual ~CollectionViewDataSource() = default;
  virtual int64_t numberOfSections(CollectionView& collection) { return 1; }
  virtual int64_t numberOfItems(CollectionView& collection, int64_t section) = 0;
  // Usually collection.dequeueCell(...); null shows an empty cell.
  virtual std::shared_ptr<CollectionViewCell> cellForItem(CollectionView& collection,
                                                          IndexPath indexPath) = 0;
  // The header of section indexPath.section; null shows an empty one.
  virtual std::shared_ptr<CollectionReusableView> headerForSection(CollectionView& collection,
                                                                   IndexPath indexPath) {
    return nullptr;
  }
};

// The flow layout's per-section questions and the display calls.
class CollectionViewDelegate : public ScrollViewDelegate {
 public:
  // None: the layout's own value.
  virtual std::optional<graphics::EdgeInsets> insetForSection(CollectionView& collection,
                                                              int64_t section) {
    return std::nullopt;
  }
  virtual std::optional<graphics::Size> referenceSizeForHeader(CollectionView& collection,
                                                               int64_t section) {
    return std::nullopt;
  }
  virtual void willDisplayCell(CollectionView& collection, CollectionViewCell& cell,
                               IndexPath indexPath) {}
  virtual void willDisplayHeader(CollectionView& collection, CollectionReusableView& header,
                                 IndexPath indexPath) {}
};

// A batch of section changes, as the collection applied it.
struct CollectionUpdateRecord {
  std::vector<int64_t> deletedSections;
  std::vector<int64_t> insertedSections;
  bool reloadedData = false;  // the data source's counts disagreed
};

// Items in a vertical flow layout (flow_layout.h) with section headers;
// only what is inside the bounds has views, which go back to reuse pools
// when they leave. Views are placed at the layout pass after a change.
// Main thread only.
class CollectionView : public ScrollView {
 public:
  CollectionView();
  std::string className() const override { return "UICollectionView"; }

  FlowLayout& layout() { return layout_; }
  // After changing the layout's values.
  void invalidateLayout();

  std::shared_ptr<CollectionViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<CollectionViewDataSource> dataSource);
  std::shared_ptr<CollectionViewDelegate> collectionDelegate() const { return collectionDelegate_.lock(); }
  // Also the scroll view's delegate.
  void setCollectionDelegate(std::weak_ptr<CollectionViewDelegate> delegate);

  void registerCell(const std::string& identifier, ReusePool<CollectionViewCell>::Factory factory);
  void registerHeader(const std::string& identifier, ReusePool<CollectionReusableView>::Factory factory);
  template <class T>
  void registerCell(const std::string& identifier) {
    registerCell(identifier, [] { return Make<T>(); });
  }
  template <class T>
  void registerHeader(const std::string& identifier) {
    registerHeader(identifier, [] { return Make<T>(); });
  }
  // Null with a log line for an identifier nobody registered.
  std::shared_ptr<CollectionViewCell> dequeueCell(const std::string& identifier, IndexPath indexPath);
  std::shared_ptr<CollectionReusableView> dequeueHeader(const std::string& identifier, IndexPath indexPath);
  size_t viewsCreated() const { return cells_.createdCount() + headers_.createdCount(); }

  int64_t numberOfSections() const { return static_cast<int64_t>(counts_.size()); }
  int64_t numberOfItems(int64_t section) const;

  void reloadData();
  // Section deletes and inserts made inside `updates` apply at its end:
  // deletes by their indexes before the batch, inserts by their indexes
  // after it. When the data source's counts then disagree, the collection
  // logs and reloads. `completion` runs on the main run loop afterwards.
  void performBatchUpdates(const std::function<void()>& updates,
                           std::function<void(bool)> completion = {});
  void deleteSections(const std::vector<int64_t>& sections);
  void insertSections(const std::vector<int64_t>& sections);
  const std::vector<CollectionUpdateRecord>& updateRecords() const { return updateRecords_; }

  // The item's frame in the layout; none for an item that does not exist.
  std::optional<graphics::Rect> layoutAttributesForItem(IndexPath indexPath);
  // On screen now (laid out first): items in order, headers by section.
  std::vector<IndexPath> indexPathsForVisibleItems();
  std::vector<IndexPath> indexPathsForVisibleHeaders();
  std::shared_ptr<CollectionViewCell> cellForItem(IndexPath indexPath);
  std::shared_ptr<CollectionReusableView> headerForSection(int64_t section);

  void layoutSubviews() override;

 private:
  void readCounts();
  void prepareLayout();
  void recycleAll();
  void tile();

  FlowLayout layout_;
  std::weak_ptr<CollectionViewDataSource> dataSource_;
  std::weak_ptr<CollectionViewDelegate> collectionDelegate_;
  ReusePool<CollectionViewCell> cells_;
  ReusePool<CollectionReusableView> headers_;
  std::vector<int64_t> counts_;
  bool loaded_ = false;
  double preparedWidth_ = -1;
  std::map<IndexPath, std::shared_ptr<CollectionViewCell>> visibleCells_;
  std::map<int64_t, std::shared_ptr<CollectionReusableView>> visibleHeaders_;
  // Section changes collected inside performBatchUpdates.
  bool inBatch_ = false;
  CollectionUpdateRecord batch_;
  std::vector<CollectionUpdateRecord> updateRecords_;
  bool tiling_ = false;
};

}  // namespace ui
