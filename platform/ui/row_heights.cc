/*
 * Keeps each row's height in a deque next to a cache of running offsets. Every mutator cleans its
 * height with Sane and lowers the clean mark through dirtyFrom, while offset and rowAt call
 * rebuild first, which resumes summing at the lowest changed row. After a rebuild offsets_ holds
 * size() + 1 entries, and the last one is the total height.
 */
#include "platform/ui/row_heights.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// NaN, infinities, zero and negative heights all become 0, so a bad value adds nothing to the
// offsets.
double Sane(double h) { return std::isfinite(h) && h > 0 ? h : 0; }

}  // namespace

void RowHeights::assign(std::vector<double> estimates) {
  heights_.clear();
  for (double h : estimates) heights_.push_back({Sane(h), false});
  // With nothing marked clean, the next rebuild sums from row 0, and offsets_[0] stays 0.
  cleanUpTo_ = 0;
}

void RowHeights::insert(size_t index, double estimate) {
  // An index past the end appends the row.
  index = std::min(index, heights_.size());
  heights_.insert(heights_.begin() + static_cast<ptrdiff_t>(index), Row{Sane(estimate), false});
  dirtyFrom(index);
}

void RowHeights::erase(size_t index) {
  if (index >= heights_.size()) return;
  heights_.erase(heights_.begin() + static_cast<ptrdiff_t>(index));
  dirtyFrom(index);
}

void RowHeights::setEstimate(size_t index, double estimate) {
  if (index >= heights_.size()) return;
  heights_[index] = {Sane(estimate), false};
  dirtyFrom(index);
}

void RowHeights::setMeasured(size_t index, double height) {
  if (index >= heights_.size()) return;
  heights_[index] = {Sane(height), true};
  dirtyFrom(index);
}

void RowHeights::rebuild() const {
  size_t n = heights_.size();
  // After the last row is erased, cleanUpTo_ can already equal n while offsets_ is one entry too
  // long, so the size check forces the resize.
  if (cleanUpTo_ >= n && offsets_.size() == n + 1) return;
  offsets_.resize(n + 1);
  size_t from = std::min(cleanUpTo_, n);
  // offsets_[from] is still valid because dirtyFrom never leaves cleanUpTo_ above the first
  // changed row. For heights 10, 20, 30 with row 1 set to 25, the loop resumes at y = 10 and
  // writes 35 and 65.
  double y = offsets_[from];
  for (size_t i = from; i < n; ++i) {
    y += heights_[i].height;
    offsets_[i + 1] = y;
  }
  cleanUpTo_ = n;
}

double RowHeights::offset(size_t index) const {
  rebuild();
  // An index past the end clamps to the total height.
  return offsets_[std::min(index, heights_.size())];
}

size_t RowHeights::rowAt(double y) const {
  rebuild();
  // A negative or NaN y maps to row 0.
  if (heights_.empty() || !(y >= 0)) return 0;
  // The first row whose bottom is below y.
  auto it = std::upper_bound(offsets_.begin() + 1, offsets_.end(), y);
  // For offsets 0, 10, 10, 30 and y = 10, upper_bound lands on 30, which gives row 2, so the
  // zero-height row 1 is skipped; y = 30 lands on the end and gives 3.
  return static_cast<size_t>(it - (offsets_.begin() + 1));
}

}  // namespace ui
