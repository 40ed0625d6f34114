/*
 * Computes frames for a vertical flow of sections, each with an optional header, insets and items
 * laid out in lines. prepare() walks the sections top to bottom with one running y, storing each
 * section's header rectangle, item rectangles and bottom edge. itemFrame, itemFrames and
 * headerFrame only read that stored result, so they return nothing useful until prepare has run.
 * headerFrame adds pinning at query time from the stored unpinned header and the section's end.
 */
#include "platform/ui/flow_layout.h"

#include <algorithm>
#include <cmath>

namespace ui {

using graphics::Rect;

void FlowLayout::prepare(double width, const std::vector<SectionInput>& sections) {
  sections_.clear();
  // A NaN, infinite or negative width, item size or spacing is treated as 0, so the arithmetic
  // below stays finite.
  if (!std::isfinite(width) || width < 0) width = 0;
  double w = std::isfinite(itemSize.width) ? std::max(itemSize.width, 0.0) : 0;
  double h = std::isfinite(itemSize.height) ? std::max(itemSize.height, 0.0) : 0;
  double gap = std::isfinite(minimumInteritemSpacing) ? std::max(minimumInteritemSpacing, 0.0) : 0;
  double lineGap = std::isfinite(minimumLineSpacing) ? std::max(minimumLineSpacing, 0.0) : 0;
  double y = 0;
  for (const SectionInput& in : sections) {
    Section section;
    if (in.headerHeight > 0 && std::isfinite(in.headerHeight)) {
      section.header = Rect(0, y, width, in.headerHeight);
      y += in.headerHeight;
    }
    y += in.inset.top;
    double available = std::max(width - in.inset.left - in.inset.right, 0.0);
    // Example: width 320, insets 10 and 10, so available is 300; item width 50 and gap 10 give
    // floor(310 / 60) = 5 per line. A zero item width with a zero gap would divide by zero, so
    // that case takes one per line.
    int64_t perLine = w + gap > 0 ? static_cast<int64_t>(std::floor((available + gap) / (w + gap))) : 1;
    perLine = std::max<int64_t>(perLine, 1);
    // With 5 per line: (300 − 250) / 4 = 12.5, so items start at x = 10, 72.5, 135 and so on.
    double spacing = perLine > 1 ? (available - perLine * w) / static_cast<double>(perLine - 1) : 0;
    for (int64_t i = 0; i < in.items; ++i) {
      int64_t line = i / perLine, column = i % perLine;
      section.items.emplace_back(in.inset.left + column * (w + spacing), y + line * (h + lineGap), w, h);
    }
    if (in.items > 0) {
      // Rounds up: 7 items at 5 per line make 2 lines, adding 2·50 + 10 = 110 to y. An empty
      // section adds no item height.
      int64_t lines = (in.items + perLine - 1) / perLine;
      y += lines * h + (lines - 1) * lineGap;
    }
    y += in.inset.bottom;
    section.end = y;
    sections_.push_back(std::move(section));
  }
  contentSize_ = {width, y};
  prepared_ = true;
}

std::optional<Rect> FlowLayout::itemFrame(int64_t section, int64_t item) const {
  if (section < 0 || static_cast<size_t>(section) >= sections_.size() || item < 0) return std::nullopt;
  const auto& items = sections_[static_cast<size_t>(section)].items;
  if (static_cast<size_t>(item) >= items.size()) return std::nullopt;
  return items[static_cast<size_t>(item)];
}

const std::vector<Rect>& FlowLayout::itemFrames(int64_t section) const {
  // A static empty vector, so an out-of-range section still gets a reference that stays valid.
  static const std::vector<Rect> none;
  if (section < 0 || static_cast<size_t>(section) >= sections_.size()) return none;
  return sections_[static_cast<size_t>(section)].items;
}

std::optional<Rect> FlowLayout::headerFrame(int64_t section, const Rect& bounds, double topInset) const {
  if (section < 0 || static_cast<size_t>(section) >= sections_.size()) return std::nullopt;
  const Section& s = sections_[static_cast<size_t>(section)];
  if (!s.header) return std::nullopt;
  Rect frame = *s.header;
  if (sectionHeadersPinToVisibleBounds) {
    // Example: header at y 100, height 40, section end 500, visible top 300: max(100, min(300,
    // 460)) puts it at 300.
    double top = bounds.minY() + topInset;
    // Never above its own place, never below the section's end.
    frame.origin.y = std::max(frame.minY(), std::min(top, s.end - frame.height()));
  }
  return frame;
}

}  // namespace ui
