#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/value.h"
#include "platform/graphics/geometry.h"

namespace ui {

// Notifications about the on-screen keyboard, posted on the default centre
// with the keyboard as user info (below).
inline constexpr std::string_view kKeyboardWillShowNotification = "KeyboardWillShowNotification";
inline constexpr std::string_view kKeyboardWillHideNotification = "KeyboardWillHideNotification";
inline constexpr std::string_view kKeyboardWillChangeFrameNotification =
    "KeyboardWillChangeFrameNotification";
inline constexpr std::string_view kKeyboardDidChangeFrameNotification =
    "KeyboardDidChangeFrameNotification";

// User-info keys: frames (window coordinates) as {"x", "y", "width",
// "height"}, the duration in seconds and the animation curve.
inline constexpr std::string_view kKeyboardFrameBeginUserInfoKey = "KeyboardFrameBeginUserInfoKey";
inline constexpr std::string_view kKeyboardFrameEndUserInfoKey = "KeyboardFrameEndUserInfoKey";
inline constexpr std::string_view kKeyboardAnimationDurationUserInfoKey =
    "KeyboardAnimationDurationUserInfoKey";
inline constexpr std::string_view kKeyboardAnimationCurveUserInfoKey =
    "KeyboardAnimationCurveUserInfoKey";

enum class KeyboardAppearance { kDefault, kDark, kLight };

struct KeyboardInfo {
  graphics::Rect beginFrame;
  graphics::Rect endFrame;
  double duration = 0;
  int curve = 0;
};

foundation::Value RectToValue(const graphics::Rect& rect);
// Absent or malformed (missing, non-numeric) fields read as zero.
graphics::Rect RectFromValue(const foundation::Value& value);
// None unless `value` holds all four fields as finite numbers.
std::optional<graphics::Rect> WellFormedRectFromValue(const foundation::Value& value);
foundation::Value KeyboardUserInfo(const KeyboardInfo& info);
// From a notification's user info; missing or wrong-kind fields read as zero.
KeyboardInfo ReadKeyboardUserInfo(const foundation::Value& userInfo);

// The simulated on-screen keyboard at the bottom of the main screen. Showing
// and hiding post will-change-frame, will-show or will-hide, then
// did-change-frame, synchronously. Main thread only.
class KeyboardSimulator {
 public:
  // The curve the platform's keyboard animates with.
  static constexpr int kCurve = 7;
  static constexpr double kDuration = 0.25;
  static constexpr double kDefaultHeight = 336;

  static KeyboardSimulator& Shared();

  bool isVisible() const { return visible_; }
  double height() const { return height_; }
  // On screen while visible, just below the screen otherwise.
  graphics::Rect frame() const;

  void show();
  void hide();
  // A visible keyboard changes frame (will-change-frame, did-change-frame).
  // Heights that are NaN or negative are refused.
  void setHeight(double height);

  // The duration and curve later moves announce (default kDuration, kCurve).
  void setAnimation(double duration, int curve);

  // Hidden, default height and animation; posts nothing.
  void reset();

 private:
  KeyboardSimulator() = default;
  void move(bool visible, std::string_view willName);
  void post(std::string_view name, const KeyboardInfo& info);

  bool visible_ = false;
  double height_ = kDefaultHeight;
  double duration_ = kDuration;
  int curve_ = kCurve;
};

}  // namespace ui
