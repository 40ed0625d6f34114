/*
 * Holds the process-wide screen metrics behind one mutex, so any thread may read or set them. Each
 * setter checks its value before it takes the lock, and a refused value is logged while the old
 * one is kept. reset restores the same values the members are initialised with.
 */
#include "platform/ui/screen.h"

#include <cmath>

#include "platform/foundation/log.h"

namespace ui {

namespace {

// Both helpers reject NaN and infinities as well as zero, and Positive also rejects negatives.
bool Positive(double v) { return std::isfinite(v) && v > 0; }
bool NonNegative(double v) { return std::isfinite(v) && v >= 0; }

void Refuse(const char* what) {
  foundation::Log(foundation::LogLevel::kError, std::string("Screen: refusing an invalid ") + what);
}

}  // namespace

Screen& Screen::Main() {
  // The instance is allocated once and never deleted, so it stays valid during static destruction;
  // initialising a function-local static is thread-safe.
  static auto* screen = new Screen;
  return *screen;
}

graphics::Rect Screen::bounds() const {
  std::lock_guard lock(mutex_);
  // The origin is always 0, 0, since only the size is stored.
  return graphics::Rect({0, 0}, size_);
}

void Screen::setSize(graphics::Size size) {
  // Both dimensions must be positive; a refused size leaves the previous size in place.
  if (!Positive(size.width) || !Positive(size.height)) return Refuse("size");
  std::lock_guard lock(mutex_);
  size_ = size;
}

double Screen::scale() const {
  std::lock_guard lock(mutex_);
  return scale_;
}

void Screen::setScale(double scale) {
  if (!Positive(scale)) return Refuse("scale");
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

double Screen::textSizeMultiplier() const {
  std::lock_guard lock(mutex_);
  return textSizeMultiplier_;
}

void Screen::setTextSizeMultiplier(double multiplier) {
  if (!Positive(multiplier)) return Refuse("text size multiplier");
  std::lock_guard lock(mutex_);
  textSizeMultiplier_ = multiplier;
}

graphics::EdgeInsets Screen::safeAreaInsets() const {
  std::lock_guard lock(mutex_);
  return safeAreaInsets_;
}

void Screen::setSafeAreaInsets(graphics::EdgeInsets in) {
  // An inset may be zero, but each edge must be finite and not negative. One bad edge refuses all
  // four.
  if (!NonNegative(in.top) || !NonNegative(in.left) || !NonNegative(in.bottom) ||
      !NonNegative(in.right)) {
    return Refuse("safe area");
  }
  std::lock_guard lock(mutex_);
  safeAreaInsets_ = in;
}

void Screen::reset() {
  std::lock_guard lock(mutex_);
  // These match the member initialisers, so a reset screen equals a fresh one.
  size_ = {390, 844};
  scale_ = 3;
  textSizeMultiplier_ = 1;
  safeAreaInsets_ = {47, 0, 34, 0};
}

}  // namespace ui
