#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/script/direct_event.h"

namespace cvn {

// The emoji picker: a vertical grid of 32-point emoji in titled sections
// (the script's "data": [{"title", "category", "emojis": [...]}]) with
// pinned 26-point headers. It reports the topmost section with a visible
// header on every scroll callback ("onFocusSection", silenced from a
// scroll to a section until a scrolling animation ends) and every emoji
// tapped in any grid ("onSelectEmoji" with the item and this grid's
// category for that section). Its own data source and delegate; make with
// Create. Main thread.
class CVNEmojiPickerCollectionView : public ui::CollectionView,
                                     public ui::CollectionViewDataSource,
                                     public ui::CollectionViewDelegate {
 public:
  static constexpr double kHeaderHeight = 26;

  static std::shared_ptr<CVNEmojiPickerCollectionView> Create();
  ~CVNEmojiPickerCollectionView() override;
  std::string className() const override { return "CVNEmojiPickerCollectionView"; }

  // An array of sections (none at first).
  const foundation::Value& data() const { return data_; }
  bool dark() const { return dark_; }
  // For cells and headers configured from now on.
  void setDark(bool dark) { dark_ = dark; }
  bool ignoreOnScroll() const { return ignoreOnScroll_; }
  void setOnFocusSection(ui::DirectEvent event) { onFocusSection_ = std::move(event); }
  void setOnSelectEmoji(ui::DirectEvent event) { onSelectEmoji_ = std::move(event); }

  // Equal data (deep): nothing. Fewer or as many sections as before (and
  // some before): one batch deleting the old sections and inserting the
  // new; otherwise a reload and a layout pass now. `animated` changes
  // neither.
  void updateData(const foundation::Value& data, bool animated);
  // Whole points (truncated).
  void scrollTo(double x, double y, bool animated);
  // Animated, so that the section's first row sits below its pinned
  // header. A section out of range or without items is ignored.
  void scrollToSection(int64_t section);

  // The collection's own answers stay visible beside the data source's.
  using ui::CollectionView::cellForItem;
  using ui::CollectionView::headerForSection;
  using ui::CollectionView::numberOfItems;
  using ui::CollectionView::numberOfSections;

  // ui::CollectionViewDataSource
  int64_t numberOfSections(ui::CollectionView& collection) override;
  int64_t numberOfItems(ui::CollectionView& collection, int64_t section) override;
  std::shared_ptr<ui::CollectionViewCell> cellForItem(ui::CollectionView& collection,
                                                      ui::IndexPath indexPath) override;
  std::shared_ptr<ui::CollectionReusableView> headerForSection(ui::CollectionView& collection,
                                                               ui::IndexPath indexPath) override;
  // ui::CollectionViewDelegate
  std::optional<graphics::EdgeInsets> insetForSection(ui::CollectionView& collection,
                                                      int64_t section) override;
  std::optional<graphics::Size> referenceSizeForHeader(ui::CollectionView& collection,
                                                       int64_t section) override;
  void willDisplayCell(ui::CollectionView& collection, ui::CollectionViewCell& cell,
                       ui::IndexPath indexPath) override;
  void willDisplayHeader(ui::CollectionView& collection, ui::CollectionReusableView& header,
                         ui::IndexPath indexPath) override;
  void scrollViewDidScroll(ui::ScrollView& scrollView) override;
  void scrollViewDidEndScrollingAnimation(ui::ScrollView& scrollView) override;

 private:
  int64_t sectionCount() const;
  const foundation::Value& section(int64_t index) const;
  void didTapEmoji(const foundation::Notification& notification);

  foundation::Value data_ = foundation::Value::NewArray();
  bool dark_ = false;
  bool ignoreOnScroll_ = false;
  ui::DirectEvent onFocusSection_;
  ui::DirectEvent onSelectEmoji_;
};

}  // namespace cvn
