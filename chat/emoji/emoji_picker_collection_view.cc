/*
 * Runs the emoji picker grid, which acts as its own data source and delegate over data_, an array
 * of section dictionaries. Section and item counts, header sizes, insets and header titles are all
 * read from data_. Cells are dequeued unconfigured and filled in willDisplayCell. Each scroll
 * callback reports the category of the topmost visible header unless ignoreOnScroll_ is set;
 * scrollToSection sets it, and the end of the scrolling animation clears it. Taps arrive as
 * notifications from emoji cells and go out through onSelectEmoji, so a grid must be made with
 * Create, which wires the layout, registrations and observer.
 */
#include "chat/emoji/emoji_picker_collection_view.h"

#include <algorithm>
#include <cmath>

#include "chat/emoji/emoji_collection_view_cell.h"
#include "chat/emoji/emoji_picker_header_view.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/main_thread.h"

namespace cvn {

using foundation::Value;

namespace {

// These identifiers must match between the registration calls in Create and the dequeue calls
// below.
constexpr char kCellIdentifier[] = "CVNEmojiCollectionViewCell";
constexpr char kHeaderIdentifier[] = "CVNEmojiPickerHeaderView";

// A section with a "title" of null has no header; an absent one an empty
// header.
bool HasHeader(const Value& section) {
  // A section that is not a dictionary gets no header at all.
  const foundation::Dictionary* fields = section.dictionary();
  if (!fields) return false;
  const Value* title = fields->find("title");
  return !title || !title->isNull();
}

}  // namespace

std::shared_ptr<CVNEmojiPickerCollectionView> CVNEmojiPickerCollectionView::Create() {
  auto grid = ui::Make<CVNEmojiPickerCollectionView>();
  ui::FlowLayout& layout = grid->layout();
  // Items are the cell's 32-point square, with 4 points between lines.
  layout.itemSize = {CVNEmojiCollectionViewCell::kSide, CVNEmojiCollectionViewCell::kSide};
  layout.minimumLineSpacing = 4;
  layout.sectionHeadersPinToVisibleBounds = true;
  grid->setClipsToBounds(true);  // as the platform's collection views do
  grid->registerCell<CVNEmojiCollectionViewCell>(kCellIdentifier);
  grid->registerHeader(kHeaderIdentifier, [] { return CVNEmojiPickerHeaderView::Create(); });
  // The aliasing constructor shares the grid's own ownership, so the data source and the delegate
  // are the grid itself rather than separate objects.
  grid->setDataSource(std::shared_ptr<ui::CollectionViewDataSource>(grid, grid.get()));
  grid->setCollectionDelegate(std::shared_ptr<ui::CollectionViewDelegate>(grid, grid.get()));
  // The observer closure holds the grid only weakly; once the grid is gone, lock fails and the tap
  // is dropped.
  std::weak_ptr<CVNEmojiPickerCollectionView> weak = grid;
  foundation::NotificationCenter::Default().addObserver(
      grid.get(), kDidTapEmojiNotification, [weak](const foundation::Notification& notification) {
        if (auto self = weak.lock()) self->didTapEmoji(notification);
      });
  return grid;
}

CVNEmojiPickerCollectionView::~CVNEmojiPickerCollectionView() {
  // Uses the same key, the grid's address, that Create registered the observer under.
  foundation::NotificationCenter::Default().removeObserver(this);
}

int64_t CVNEmojiPickerCollectionView::sectionCount() const {
  const foundation::Array* sections = data_.array();
  // Data that is not an array counts as zero sections.
  return sections ? static_cast<int64_t>(sections->size()) : 0;
}

const Value& CVNEmojiPickerCollectionView::section(int64_t index) const {
  // An out-of-range index yields this static empty value, so callers can chain lookups such as
  // ["emojis"] on it without a range check.
  static const Value kNone;
  if (index < 0 || index >= sectionCount()) return kNone;
  return data_[static_cast<size_t>(index)];
}

void CVNEmojiPickerCollectionView::updateData(const Value& data, bool) {
  UI_CHECK_MAIN_THREAD();
  // Non-array input becomes an empty array, so for example a null clears the grid.
  Value sections = data.isArray() ? data : Value::NewArray();
  if (sections == data_) return;
  int64_t oldCount = sectionCount();
  data_ = sections;
  int64_t newCount = sectionCount();
  // Example: going from 3 sections to 2 runs one batch that deletes 0, 1, 2 and inserts 0, 1.
  // Going from 0 sections to any number, or from 3 to 5, takes the full reload instead.
  if (oldCount >= 1 && newCount <= oldCount) {
    performBatchUpdates([&] {
      std::vector<int64_t> deleted(static_cast<size_t>(oldCount)), inserted(static_cast<size_t>(newCount));
      for (int64_t i = 0; i < oldCount; ++i) deleted[static_cast<size_t>(i)] = i;
      for (int64_t i = 0; i < newCount; ++i) inserted[static_cast<size_t>(i)] = i;
      deleteSections(deleted);
      insertSections(inserted);
    });
    return;
  }
  reloadData();
  // Forces the layout pass now rather than at the next cycle.
  layoutIfNeeded();
}

void CVNEmojiPickerCollectionView::scrollTo(double x, double y, bool animated) {
  UI_CHECK_MAIN_THREAD();
  // Truncation goes toward zero: 10.7 becomes 10 and -3.2 becomes -3.
  setContentOffset({std::trunc(x), std::trunc(y)}, animated);
}

void CVNEmojiPickerCollectionView::scrollToSection(int64_t section) {
  UI_CHECK_MAIN_THREAD();
  // Without a first item there is nowhere to go (y 0 would be a guess).
  std::optional<graphics::Rect> first = layoutAttributesForItem({section, 0});
  if (!first) return;
  // Example: the first item's minY is 300, the top inset is 0 and the header is 26 tall, so y is
  // 274 and the row sits just under the pinned header.
  graphics::Point target{0, std::floor(first->minY() - contentInset().top - kHeaderHeight)};
  // An animation to the current offset never runs, so its end would never
  // come to turn focus reporting back on.
  if (target != contentOffset()) ignoreOnScroll_ = true;
  setContentOffset(target, /*animated=*/true);
}

int64_t CVNEmojiPickerCollectionView::numberOfSections(ui::CollectionView&) { return sectionCount(); }

int64_t CVNEmojiPickerCollectionView::numberOfItems(ui::CollectionView&, int64_t index) {
  // A section without an "emojis" array has zero items.
  const foundation::Array* emojis = section(index)["emojis"].array();
  return emojis ? static_cast<int64_t>(emojis->size()) : 0;
}

std::shared_ptr<ui::CollectionViewCell> CVNEmojiPickerCollectionView::cellForItem(ui::CollectionView&,
                                                                                  ui::IndexPath indexPath) {
  // Configured when it is about to show (willDisplayCell).
  return dequeueCell(kCellIdentifier, indexPath);
}

std::shared_ptr<ui::CollectionReusableView> CVNEmojiPickerCollectionView::headerForSection(
    ui::CollectionView&, ui::IndexPath indexPath) {
  // The title and dark_ are applied at every dequeue because headers are reused; a missing title
  // shows as empty text.
  auto header = std::dynamic_pointer_cast<CVNEmojiPickerHeaderView>(dequeueHeader(kHeaderIdentifier, indexPath));
  if (header) header->setText(section(indexPath.section)["title"].toString().value_or(""), dark_);
  return header;
}

std::optional<graphics::EdgeInsets> CVNEmojiPickerCollectionView::insetForSection(ui::CollectionView&,
                                                                                   int64_t index) {
  int64_t count = sectionCount();
  // With 0 or 1 section, all four sides get 10. With 3 sections, sections 0 and 1 get {0,10,0,10}
  // and section 2 gets {0,10,10,10}, so only the last section has a bottom margin and none has a
  // top margin.
  if (count < 2) return graphics::EdgeInsets{10, 10, 10, 10};
  if (index == count - 1) return graphics::EdgeInsets{0, 10, 10, 10};
  return graphics::EdgeInsets{0, 10, 0, 10};
}

std::optional<graphics::Size> CVNEmojiPickerCollectionView::referenceSizeForHeader(ui::CollectionView&,
                                                                                   int64_t index) {
  // The height is 26 or 0 depending on HasHeader; the width is passed as 0.
  return graphics::Size{0, HasHeader(section(index)) ? kHeaderHeight : 0};
}

void CVNEmojiPickerCollectionView::willDisplayCell(ui::CollectionView&, ui::CollectionViewCell& cell,
                                                   ui::IndexPath indexPath) {
  auto* emojiCell = dynamic_cast<CVNEmojiCollectionViewCell*>(&cell);
  if (!emojiCell) return;
  const Value& emojis = section(indexPath.section)["emojis"];
  // Runs every time a reused cell comes into view, so the cell always reflects the current data
  // and dark_.
  emojiCell->configure(emojis[static_cast<size_t>(indexPath.row)], indexPath, dark_);
}

void CVNEmojiPickerCollectionView::willDisplayHeader(ui::CollectionView&, ui::CollectionReusableView& header,
                                                     ui::IndexPath) {
  header.layer().setZPosition(0);
}

void CVNEmojiPickerCollectionView::scrollViewDidScroll(ui::ScrollView&) {
  // Nothing is reported while a section scroll is in flight, without a handler, or when the tag is
  // 0.
  if (ignoreOnScroll_ || !onFocusSection_ || tag() == 0) return;
  std::vector<ui::IndexPath> headers = indexPathsForVisibleHeaders();
  if (headers.empty()) return;
  // The smallest visible header index path is taken, which is the earliest section with a visible
  // header.
  int64_t topmost = std::min_element(headers.begin(), headers.end())->section;
  // The section's "category" value is sent exactly as stored.
  onFocusSection_(foundation::MakeDictionary({{"category", section(topmost)["category"]}}));
}

void CVNEmojiPickerCollectionView::scrollViewDidEndScrollingAnimation(ui::ScrollView&) {
  // Any scrolling animation that ends clears the flag that scrollToSection set.
  ignoreOnScroll_ = false;
}

void CVNEmojiPickerCollectionView::didTapEmoji(const foundation::Notification& notification) {
  // Every grid observes the same notification name with no sender filter, so taps from any grid's
  // cells arrive here.
  std::optional<ui::IndexPath> path = IndexPathOfEmojiTap(notification.object);
  // A tap in another grid may name a section this one does not have.
  if (!path || path->section < 0 || path->section >= sectionCount()) return;
  // Taps are dropped when there is no handler or when the tag is 0.
  if (!onSelectEmoji_ || tag() == 0) return;
  // Only the row is sent as "item"; the section is identified by this grid's category for it.
  onSelectEmoji_(foundation::MakeDictionary(
      {{"item", path->row}, {"category", section(path->section)["category"]}}));
}

}  // namespace cvn
