#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/graphics/geometry.h"

namespace ui {

// Where a vertical flow layout puts a collection's items and section
// headers. Each section: its header (as high as its reference size, as
// wide as the collection, none when the height is 0), the section's top
// inset, the items in lines, then its bottom inset.
//
// The line rule: the width for items is the collection's width minus the
// section's left and right insets. A line holds n = max(1, floor((W + s) /
// (w + s))) items of width w with the minimum inter-item spacing s; the
// space left over on a full line is spread evenly between its items
// (spacing (W − n·w) / (n − 1), or the item at the left inset when n is 1),
// and a shorter last line keeps that same spacing from the left. Lines are
// the item height apart plus the minimum line spacing.
//
// Pinned headers stay at the top of the visible area (the bounds' top plus
// the top content inset) while their section's content passes under it,
// pushed up by the section's end.
class FlowLayout {
 public:
  struct SectionInput {
    int64_t items = 0;
    graphics::EdgeInsets inset;
    double headerHeight = 0;
  };

  graphics::Size itemSize{50, 50};
  double minimumLineSpacing = 10;
  double minimumInteritemSpacing = 10;
  graphics::EdgeInsets sectionInset;
  graphics::Size headerReferenceSize;
  bool sectionHeadersPinToVisibleBounds = false;

  // Computes every frame for the sections at a collection width.
  void prepare(double width, const std::vector<SectionInput>& sections);
  bool isPrepared() const { return prepared_; }
  void invalidate() { prepared_ = false; }

  graphics::Size contentSize() const { return contentSize_; }
  size_t sectionCount() const { return sections_.size(); }
  // None for an item that does not exist.
  std::optional<graphics::Rect> itemFrame(int64_t section, int64_t item) const;
  const std::vector<graphics::Rect>& itemFrames(int64_t section) const;
  // Where the header shows with the given bounds and top content inset
  // (pinned or not); none for a section without a header.
  std::optional<graphics::Rect> headerFrame(int64_t section, const graphics::Rect& bounds,
                                            double topInset) const;

 private:
  struct Section {
    std::optional<graphics::Rect> header;  // where it would sit unpinned
    std::vector<graphics::Rect> items;
    double end = 0;  // bottom of the section, bottom inset included
  };
  std::vector<Section> sections_;
  graphics::Size contentSize_;
  bool prepared_ = false;
};

}  // namespace ui
