/*
 * Tests the collection view's flow layout, pinned section headers, cell and header reuse, batch
 * section updates and animated scrolling. One Grid object serves as both data source and delegate.
 * The view asks it for counts, cells, headers, insets and header sizes, and Grid counts the
 * display and animation-end callbacks so tests can check them. The fixture builds a 320x400 view
 * with 32-point items, 4-point line spacing and pinned headers, and registers the "item" and
 * "header" classes. Each test then sets grid_->items and triggers reloadData or layoutIfNeeded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/collection_view.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Rect;
using namespace std::chrono_literals;

class ItemCell : public CollectionViewCell {
 public:
  // Index path this cell was last configured for; tests compare it with the path the view reports,
  // which shows that reused cells were reconfigured.
  IndexPath shown;
};

class Header : public CollectionReusableView {
 public:
  // Section this header was last dequeued for; stays -1 until cellForItem's header counterpart
  // configures it.
  int64_t section = -1;
};

// Sections of `items[s]` items, each with a 26-point header unless listed
// in `noHeader`; insets as the emoji grid asks for them.
class Grid : public CollectionViewDataSource, public CollectionViewDelegate {
 public:
  int64_t numberOfSections(CollectionView&) override { return static_cast<int64_t>(items.size()); }
  // Reads items by the section index unchecked, so the view must only ask for sections below
  // numberOfSections.
  int64_t numberOfItems(CollectionView&, int64_t s) override { return items[static_cast<size_t>(s)]; }
  std::shared_ptr<CollectionViewCell> cellForItem(CollectionView& c, IndexPath p) override {
    // The unchecked cast relies on the fixture registering ItemCell under "item".
    auto cell = std::static_pointer_cast<ItemCell>(c.dequeueCell("item", p));
    cell->shown = p;
    return cell;
  }
  std::shared_ptr<CollectionReusableView> headerForSection(CollectionView& c, IndexPath p) override {
    auto header = std::static_pointer_cast<Header>(c.dequeueHeader("header", p));
    header->section = p.section;
    return header;
  }
  // No section gets a top inset and only the last gets a bottom one, so sections stack with no
  // gap. With three sections of 10 items, each takes 26 + 32 + 4 + 32 = 94 points, and the last
  // adds 10, giving 292.
  std::optional<graphics::EdgeInsets> insetForSection(CollectionView&, int64_t s) override {
    if (items.size() < 2) return graphics::EdgeInsets{10, 10, 10, 10};
    if (s + 1 == static_cast<int64_t>(items.size())) return graphics::EdgeInsets{0, 10, 10, 10};
    return graphics::EdgeInsets{0, 10, 0, 10};
  }
  // A zero size for sections listed in noHeader means they get no header.
  std::optional<graphics::Size> referenceSizeForHeader(CollectionView&, int64_t s) override {
    for (int64_t n : noHeader) {
      if (n == s) return graphics::Size{0, 0};
    }
    return graphics::Size{0, 26};
  }
  void willDisplayCell(CollectionView&, CollectionViewCell&, IndexPath) override { ++cellsShown; }
  void willDisplayHeader(CollectionView&, CollectionReusableView&, IndexPath p) override {
    headersShown.push_back(p.section);
  }
  // Lets tests check that an animated offset change that moves nothing reports no end.
  void scrollViewDidEndScrollingAnimation(ScrollView&) override { ++animationEnds; }

  std::vector<int64_t> items;
  std::vector<int64_t> noHeader;
  int cellsShown = 0;
  std::vector<int64_t> headersShown;
  int animationEnds = 0;
};

class CollectionViewTest : public UiFixture {
 public:
  CollectionViewTest() {
    collection_ = AddView<CollectionView>(window_, Rect(0, 0, 320, 400));
    FlowLayout& layout = collection_->layout();
    layout.itemSize = {32, 32};
    layout.minimumLineSpacing = 4;
    layout.sectionHeadersPinToVisibleBounds = true;
    collection_->registerCell<ItemCell>("item");
    collection_->registerHeader<Header>("header");
    collection_->setDataSource(grid_);
    collection_->setCollectionDelegate(grid_);
  }

  // Turns the visible header index paths into their section numbers, in the order the view returns
  // them.
  std::vector<int64_t> VisibleHeaders() {
    std::vector<int64_t> sections;
    for (IndexPath p : collection_->indexPathsForVisibleHeaders()) sections.push_back(p.section);
    return sections;
  }

  // Declared before collection_, so it exists when the constructor hands it to the view.
  std::shared_ptr<Grid> grid_ = std::make_shared<Grid>();
  std::shared_ptr<CollectionView> collection_;
};

// Width 320 less insets of 10: 300 points hold 7 items of 32 (with the
// minimum spacing of 10), and the 76 points left are spread over the 6 gaps.
constexpr double kStep = 32 + 76.0 / 6;

// For one section, the first item sits below the 26-point header and the 10-point top inset, at y
// = 36. Ten items fill two lines of 7 and 3, so the height is 26 + 10 + 68 + 10 = 114.
TEST_F(CollectionViewTest, FlowLayoutFramesForOneAndThreeSections) {
  struct Case {
    const char* name;
    std::vector<int64_t> items;
    IndexPath item;
    Rect frame;
    double contentHeight;
  } cases[] = {
      {"one section, first item", {10}, {0, 0}, Rect(10, 26 + 10, 32, 32), 26 + 10 + 68 + 10},
      {"one section, second line", {10}, {0, 8}, Rect(10 + kStep, 26 + 10 + 36, 32, 32), 114},
      {"three sections, middle one", {10, 10, 10}, {1, 8}, Rect(10 + kStep, 94 + 26 + 36, 32, 32), 292},
      {"three sections, last one", {10, 10, 10}, {2, 6}, Rect(10 + 6 * kStep, 188 + 26, 32, 32), 292},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grid_->items = c.items;
    collection_->reloadData();
    std::optional<Rect> frame = collection_->layoutAttributesForItem(c.item);
    ASSERT_TRUE(frame);
    EXPECT_NEAR(frame->minX(), c.frame.minX(), 1e-9);
    EXPECT_EQ(frame->minY(), c.frame.minY());
    EXPECT_EQ(frame->size, c.frame.size);
    EXPECT_EQ(collection_->contentSize().height, c.contentHeight);
  }
  // An item past the end of its section and a section past the last both give no frame.
  EXPECT_FALSE(collection_->layoutAttributesForItem({2, 10}));
  EXPECT_FALSE(collection_->layoutAttributesForItem({3, 0}));

  // A section without a header starts with its items.
  grid_->noHeader = {1};
  collection_->reloadData();
  // Section 1 loses its header, so its first item moves up to 94, where that header began.
  EXPECT_EQ(collection_->layoutAttributesForItem({1, 0})->minY(), 94);
}

TEST_F(CollectionViewTest, HeadersStayPinnedUntilTheirSectionPushesThemOut) {
  // Each section is 26 + 356 = 382 points high, so section 1's header starts at 382.
  grid_->items = {70, 70, 70};  // 10 lines each: 356 points of items
  collection_->layoutIfNeeded();
  EXPECT_EQ(VisibleHeaders(), (std::vector<int64_t>{0, 1}));
  struct Case {
    double offset;
    std::vector<int64_t> visible;
    double header0, header1;  // y of the shown header; NaN when not shown
  } cases[] = {
      {100, {0, 1}, 100, 382},
      {370, {0, 1, 2}, 382 - 26, 382},
      {400, {1, 2}, NAN, 400},
      {800, {2}, NAN, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    collection_->setContentOffset({0, c.offset});
    EXPECT_EQ(VisibleHeaders(), c.visible);
    auto h0 = collection_->headerForSection(0), h1 = collection_->headerForSection(1);
    EXPECT_EQ(h0 != nullptr, !std::isnan(c.header0));
    if (h0) {
      EXPECT_EQ(h0->frame().minY(), c.header0);
    }
    if (h1) {
      EXPECT_EQ(h1->frame().minY(), c.header1);
    }
    // Headers stay above the cells passing under them.
    EXPECT_EQ(collection_->subviews().back()->className(), "UICollectionReusableView");
  }
  // Each header is reported once, in section order, however often it stays visible.
  EXPECT_EQ(grid_->headersShown, (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(CollectionViewTest, CellsAndHeadersAreReusedWhileScrolling) {
  grid_->items = {200, 200, 200};
  collection_->layoutIfNeeded();
  size_t first = collection_->indexPathsForVisibleItems().size();
  EXPECT_EQ(first, 7u * 11);  // lines start at 26, 62, ... 386
  for (double y = 0; y < collection_->contentSize().height - 400; y += 50) {
    collection_->setContentOffset({0, y});
    collection_->layoutIfNeeded();
  }
  // Far more cells are displayed than views are created, which shows that scrolling reuses them.
  EXPECT_GT(grid_->cellsShown, 550);
  // At most 12 lines show at once; a few headers.
  EXPECT_LE(collection_->viewsCreated(), 12u * 7 + 4);
  for (IndexPath p : collection_->indexPathsForVisibleItems()) {
    EXPECT_EQ(std::static_pointer_cast<ItemCell>(collection_->cellForItem(p))->shown, p);
  }
}

TEST_F(CollectionViewTest, SectionBatchUpdatesCheckTheCounts) {
  grid_->items = {5, 5, 5, 5, 5};
  collection_->layoutIfNeeded();
  corvane::testing::PlatformLogCapture log;

  grid_->items = {1, 2, 3};
  bool completed = false;
  collection_->performBatchUpdates(
      [&] {
        collection_->deleteSections({0, 1, 2, 3, 4});
        collection_->insertSections({0, 1, 2});
      },
      [&](bool finished) { completed = finished; });
  // Five sections less five deleted plus three inserted leaves three, matching the data source, so
  // no full reload is needed.
  ASSERT_EQ(collection_->updateRecords().size(), 1u);
  EXPECT_FALSE(collection_->updateRecords()[0].reloadedData);
  EXPECT_EQ(collection_->numberOfSections(), 3);
  EXPECT_EQ(collection_->numberOfItems(2), 3);
  // Sections of 1, 2 and 3 items all fit on screen, giving 6 visible items.
  EXPECT_EQ(collection_->indexPathsForVisibleItems().size(), 6u);
  EXPECT_FALSE(completed) << "runs on the main loop";
  RunPending();
  EXPECT_TRUE(completed);

  // The data source says four sections where the changes leave three.
  grid_->items = {1, 1, 1, 1};
  // The three sections left after the first batch are all deleted and three are inserted, but the
  // data source now reports four. Section 7 does not exist, so its delete is skipped, and the
  // mismatch forces a reload of all items.
  collection_->performBatchUpdates([&] {
    collection_->deleteSections({0, 1, 2, 7});
    collection_->insertSections({0, 1, 2});
  });
  EXPECT_TRUE(collection_->updateRecords().back().reloadedData);
  EXPECT_EQ(log.Count("skipping the delete of section 7"), 1u);
  EXPECT_EQ(log.Count("reloading all items"), 1u);
  EXPECT_EQ(collection_->numberOfSections(), 4);
}

TEST_F(CollectionViewTest, AnimatedOffsetCallsTheEndOnlyWhenItMoves) {
  grid_->items = {70, 70, 70};
  collection_->layoutIfNeeded();
  // The top of section 2's header: its first item's y less the 26-point header.
  double target = collection_->layoutAttributesForItem({2, 0})->minY() - 26;
  collection_->setContentOffset({0, target}, true);
  touches_.wait(1s);
  EXPECT_EQ(collection_->contentOffset().y, target);
  EXPECT_EQ(grid_->animationEnds, 1);
  EXPECT_EQ(VisibleHeaders().front(), 2);
  // The offset is already at the target, so nothing moves and no second animation end is reported.
  collection_->setContentOffset({0, target}, true);
  touches_.wait(1s);
  EXPECT_EQ(grid_->animationEnds, 1);
}

}  // namespace
}  // namespace ui
