#pragma once

#include <memory>

#include "platform/foundation/clock.h"
#include "platform/graphics/geometry.h"

namespace ui {

class View;
class Window;

enum class TouchPhase { kBegan, kMoved, kEnded, kCancelled };

// One finger on the screen: where it is in its window and which view it
// went down in.
struct Touch {
  TouchPhase phase = TouchPhase::kBegan;
  graphics::Point locationInWindow;
  graphics::Point startLocationInWindow;
  foundation::TimePoint timestamp{};
  std::weak_ptr<View> view;
  std::weak_ptr<Window> window;

  // The location in `view`'s coordinates (null: the window's).
  graphics::Point locationIn(const View* view) const;
};

}  // namespace ui
