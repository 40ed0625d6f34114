#pragma once

#include <memory>
#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/ui/touch.h"

namespace ui {

class GestureRecognizer;
class View;
class Window;

// Delivers one touch sequence of a window and arbitrates between the gesture
// recognizers that see it. The rules:
// - The touch goes to the view hit at its start (that view's own handling,
//   which by default passes it up the superviews) and to the enabled
//   recognizers of that view and its ancestors: deepest view first, and on
//   one view the last added first. Recognizers get each touch before the
//   view does.
// - A recognizer about to begin (or recognize) asks its delegate and every
//   view from the touched one up to (not including) its own view; a NO fails
//   it and the touch goes on to the others. A button answers NO to its
//   ancestors' taps, so a button beats them.
// - The first to recognize wins: the others that are still possible fail.
//   If it cancels touches in view, the touched view's handling is cancelled.
// - A view's touch end waits for the recognizers: it is delivered once they
//   have decided, and not at all if a cancelling recognizer won.
// One touch at a time: a new touch cancels an unfinished sequence.
class TouchDispatcher {
 public:
  explicit TouchDispatcher(Window& window);  // the window owns the dispatcher
  ~TouchDispatcher();
  TouchDispatcher(const TouchDispatcher&) = delete;
  TouchDispatcher& operator=(const TouchDispatcher&) = delete;

  void dispatch(TouchPhase phase, graphics::Point locationInWindow);

 private:
  friend class GestureRecognizer;
  enum class ViewTouch { kNone, kTracking, kDone };

  void begin(graphics::Point location);
  void move(graphics::Point location);
  void end(graphics::Point location);
  void cancel();
  void deliver(TouchPhase phase, graphics::Point location);
  void finishSequence();
  bool takesPart(const GestureRecognizer& recognizer) const;
  void updateTouch(TouchPhase phase, graphics::Point location);

  // For recognizers leaving Possible.
  bool allowRecognition(GestureRecognizer& recognizer);
  void recognized(GestureRecognizer& recognizer);
  void forget(GestureRecognizer& recognizer);

  Window& window_;
  bool active_ = false;
  Touch touch_;
  std::shared_ptr<View> hitView_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  const GestureRecognizer* winner_ = nullptr;  // one of recognizers_
  ViewTouch viewTouch_ = ViewTouch::kNone;
};

}  // namespace ui
