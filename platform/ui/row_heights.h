#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace ui {

// The heights of a table's rows, flat across sections, and the offset of
// each row from the top of the content. Rows go in and out near either end
// cheaply (a deque), and the running offsets are rebuilt lazily, from the
// first changed row, when an offset is asked for: a batch of changes costs
// one rebuild at most. Each height is either measured (the cell's own) or
// an estimate. Not thread-safe.
class RowHeights {
 public:
  size_t size() const { return heights_.size(); }

  // Every row an estimate.
  void assign(std::vector<double> estimates);
  void insert(size_t index, double estimate);
  void erase(size_t index);
  // Back to an estimate (a reloaded row).
  void setEstimate(size_t index, double estimate);
  void setMeasured(size_t index, double height);
  bool isMeasured(size_t index) const { return heights_[index].measured; }
  double height(size_t index) const { return heights_[index].height; }

  // The top of row `index` (index == size(): the total height).
  double offset(size_t index) const;
  double totalHeight() const { return offset(size()); }
  // The row whose span holds `y` (rows of height 0 are skipped over); y
  // above the first row gives 0, y below the last gives size().
  size_t rowAt(double y) const;

 private:
  struct Row {
    double height;
    bool measured;
  };
  void dirtyFrom(size_t index) {
    if (index < cleanUpTo_) cleanUpTo_ = index;
  }
  void rebuild() const;

  std::deque<Row> heights_;
  // offsets_[i] is the top of row i; valid for i <= cleanUpTo_.
  mutable std::vector<double> offsets_{0.0};
  mutable size_t cleanUpTo_ = 0;
};

}  // namespace ui
