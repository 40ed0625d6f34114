/*
 * Converts script values to native ones, and each converter returns nullopt when the value is not
 * of an accepted kind. The numeric and boolean converters treat numbers and booleans as
 * interchangeable. A colour is unpacked from an integer in ARGB order, and the keyboard appearance
 * accepts only three exact strings.
 */
#include "platform/ui/script/converters.h"

#include <cmath>

namespace ui::script {

using foundation::Value;

std::optional<graphics::Color> ToColor(const Value& value) {
  if (!value.isNumber()) return std::nullopt;
  double number = *value.toDouble();
  if (!std::isfinite(number)) return std::nullopt;
  // Only the low 32 bits count, also for negative numbers and huge ones.
  double low = std::fmod(std::trunc(number), 4294967296.0);
  if (low < 0) low += 4294967296.0;
  auto argb = static_cast<uint32_t>(low);
  auto channel = [argb](int shift) { return static_cast<float>((argb >> shift) & 0xff) / 255.0f; };
  // Alpha comes from the top byte, then red, green and blue follow. For example, 0x80FF0000 gives
  // red 1 and alpha 128/255.
  return graphics::Color{channel(16), channel(8), channel(0), channel(24)};
}

std::optional<std::string> ToString(const Value& value) { return value.toString(); }

std::optional<double> ToDouble(const Value& value) {
  if (!value.isNumber() && !value.isBool()) return std::nullopt;
  return value.toDouble();
}

std::optional<int64_t> ToInteger(const Value& value) {
  if (!value.isNumber() && !value.isBool()) return std::nullopt;
  double number = *value.toDouble();
  // NaN has no integer value, so it is refused. A boolean converts from its 0 or 1 through the
  // double.
  if (std::isnan(number)) return std::nullopt;
  return value.isBool() ? static_cast<int64_t>(number) : value.toInt64();
}

std::optional<bool> ToBoolean(const Value& value) {
  if (value.isBool()) return value.toBool();
  // Any nonzero number is true, NaN included, because NaN != 0 holds.
  if (value.isNumber()) return *value.toDouble() != 0;
  return std::nullopt;
}

std::optional<KeyboardAppearance> ToKeyboardAppearance(const Value& value) {
  const std::string* text = value.string();
  if (!text) return std::nullopt;
  // Matching is exact and case-sensitive.
  if (*text == "default") return KeyboardAppearance::kDefault;
  if (*text == "dark") return KeyboardAppearance::kDark;
  if (*text == "light") return KeyboardAppearance::kLight;
  return std::nullopt;
}

}  // namespace ui::script
