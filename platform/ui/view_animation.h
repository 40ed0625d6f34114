#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class View;

// Timing curves; an options word carries one in bits 16 and up (a keyboard
// notification's curve, 7, passes through unchanged).
enum class AnimationCurve : int { kEaseInOut = 0, kEaseIn = 1, kEaseOut = 2, kLinear = 3 };

namespace animation_options {
inline constexpr uint64_t kCurveShift = 16;
inline constexpr uint64_t kCurveMask = 0xFull << kCurveShift;
inline constexpr uint64_t kTransitionShift = 20;
inline constexpr uint64_t kTransitionMask = 0x7ull << kTransitionShift;
inline constexpr uint64_t kTransitionCrossDissolve = 5ull << kTransitionShift;
inline constexpr uint64_t Curve(int curve) { return static_cast<uint64_t>(curve) << kCurveShift; }
}  // namespace animation_options

// What one animation did, kept for tests and dumps. Model values apply at
// once; the record says which properties changed inside the animation block
// and how they would have moved.
struct ViewAnimationRecord {
  enum class Kind { kAnimate, kTransition, kBeginCommit };
  struct Change {
    std::weak_ptr<View> view;
    std::string property;  // "frame", "bounds", "center", "transform", "alpha", "backgroundColor"
  };

  Kind kind = Kind::kAnimate;
  double duration = 0;
  double delay = 0;
  int curve = 0;
  uint64_t options = 0;
  // Whether view animations were enabled when the animation was made.
  bool enabled = true;
  std::vector<Change> changes;
  std::weak_ptr<View> transitionView;  // transitions only

  bool changed(const View& view, const std::string& property) const;
};

using AnimationCompletion = std::function<void(bool finished)>;

// Runs `animations` at once and records it. `completion` runs on the main
// run loop once the current clock passes delay + duration (at the next turn
// when animations are disabled or the time is zero or less). Main thread.
void Animate(double duration, double delay, uint64_t options, const std::function<void()>& animations,
             AnimationCompletion completion = {});
void Animate(double duration, const std::function<void()>& animations,
             AnimationCompletion completion = {});
// A transition of `view`'s content (cross-dissolve in the options).
void Transition(const std::shared_ptr<View>& view, double duration, uint64_t options,
                const std::function<void()>& animations, AnimationCompletion completion = {});

// The begin/commit form: changes between the two belong to one animation.
// Blocks nest; a commit without a begin is logged and ignored.
void BeginAnimations();
void SetAnimationDuration(double seconds);
void SetAnimationDelay(double seconds);
void SetAnimationCurve(AnimationCurve curve);
void CommitAnimations();

bool AreAnimationsEnabled();
void SetAnimationsEnabled(bool enabled);

// The last records, oldest first (a bounded history), and a reset.
std::vector<ViewAnimationRecord> RecordedViewAnimations();
void ClearRecordedViewAnimations();

namespace internal {
// Called by view setters: notes the change in the innermost open animation.
void NoteAnimatedChange(View& view, const char* property);
}  // namespace internal

}  // namespace ui
