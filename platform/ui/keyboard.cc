/*
 * Converts keyboard frames and animation data to and from notification user info, and simulates
 * the keyboard. The simulator keeps its visibility, height and animation settings. It derives its
 * frame from the main screen, and on each change it posts notifications whose user info carries
 * the frames before and after.
 */
#include "platform/ui/keyboard.h"

#include <cmath>

#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"

namespace ui {

using foundation::Value;

namespace {

double Number(const Value& v) {
  std::optional<double> d = v.toDouble();
  // A missing, non-numeric, NaN or infinite value reads as 0.
  return d && std::isfinite(*d) ? *d : 0;
}

}  // namespace

Value RectToValue(const graphics::Rect& r) {
  return foundation::MakeDictionary(
      {{"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}});
}

graphics::Rect RectFromValue(const Value& v) {
  return graphics::Rect(Number(v["x"]), Number(v["y"]), Number(v["width"]), Number(v["height"]));
}

std::optional<graphics::Rect> WellFormedRectFromValue(const Value& v) {
  double fields[4];
  const char* names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const Value& field = v[names[i]];
    // Unlike RectFromValue, each field must be an actual number, and one bad field rejects the
    // whole rectangle.
    std::optional<double> d = field.isNumber() ? field.toDouble() : std::nullopt;
    if (!d || !std::isfinite(*d)) return std::nullopt;
    fields[i] = *d;
  }
  return graphics::Rect(fields[0], fields[1], fields[2], fields[3]);
}

Value KeyboardUserInfo(const KeyboardInfo& info) {
  Value out = Value::NewDictionary();
  out.dictionary()->set(kKeyboardFrameBeginUserInfoKey, RectToValue(info.beginFrame));
  out.dictionary()->set(kKeyboardFrameEndUserInfoKey, RectToValue(info.endFrame));
  out.dictionary()->set(kKeyboardAnimationDurationUserInfoKey, info.duration);
  out.dictionary()->set(kKeyboardAnimationCurveUserInfoKey, info.curve);
  return out;
}

KeyboardInfo ReadKeyboardUserInfo(const Value& userInfo) {
  KeyboardInfo info;
  info.beginFrame = RectFromValue(userInfo[kKeyboardFrameBeginUserInfoKey]);
  info.endFrame = RectFromValue(userInfo[kKeyboardFrameEndUserInfoKey]);
  info.duration = Number(userInfo[kKeyboardAnimationDurationUserInfoKey]);
  // A curve that is not an int32 reads as 0.
  info.curve = userInfo[kKeyboardAnimationCurveUserInfoKey].toInt32().value_or(0);
  return info;
}

KeyboardSimulator& KeyboardSimulator::Shared() {
  // Allocated once and never freed, so every caller shares one keyboard.
  static auto* keyboard = new KeyboardSimulator;
  return *keyboard;
}

graphics::Rect KeyboardSimulator::frame() const {
  UI_CHECK_MAIN_THREAD();
  graphics::Rect screen = Screen::Main().bounds();
  // Example: a screen 844 high with a keyboard 336 high puts the top at 508 when visible and at
  // 844 when hidden.
  double top = visible_ ? screen.maxY() - height_ : screen.maxY();
  return graphics::Rect(0, top, screen.width(), height_);
}

void KeyboardSimulator::show() {
  UI_CHECK_MAIN_THREAD();
  if (!visible_) move(true, kKeyboardWillShowNotification);
}

void KeyboardSimulator::hide() {
  UI_CHECK_MAIN_THREAD();
  if (visible_) move(false, kKeyboardWillHideNotification);
}

void KeyboardSimulator::move(bool visible, std::string_view willName) {
  // The begin frame is taken before visible_ flips and the end frame after, so together they
  // describe the move.
  KeyboardInfo info{frame(), {}, duration_, curve_};
  visible_ = visible;
  info.endFrame = frame();
  post(kKeyboardWillChangeFrameNotification, info);
  post(willName, info);
  post(kKeyboardDidChangeFrameNotification, info);
}

void KeyboardSimulator::setHeight(double height) {
  UI_CHECK_MAIN_THREAD();
  if (!std::isfinite(height) || height < 0) {
    foundation::Log(foundation::LogLevel::kError, "KeyboardSimulator: refusing an invalid height");
    return;
  }
  // An unchanged height posts nothing.
  if (height == height_) return;
  KeyboardInfo info{frame(), {}, duration_, curve_};
  height_ = height;
  info.endFrame = frame();
  // A hidden keyboard keeps the new height silently; it shows at that height on the next show().
  if (!visible_) return;
  post(kKeyboardWillChangeFrameNotification, info);
  post(kKeyboardDidChangeFrameNotification, info);
}

void KeyboardSimulator::reset() {
  UI_CHECK_MAIN_THREAD();
  visible_ = false;
  height_ = kDefaultHeight;
  duration_ = kDuration;
  curve_ = kCurve;
}

void KeyboardSimulator::setAnimation(double duration, int curve) {
  UI_CHECK_MAIN_THREAD();
  duration_ = duration;
  curve_ = curve;
}

void KeyboardSimulator::post(std::string_view name, const KeyboardInfo& info) {
  // Posted with an empty sender object.
  foundation::NotificationCenter::Default().post(name, {}, KeyboardUserInfo(info));
}

}  // namespace ui
