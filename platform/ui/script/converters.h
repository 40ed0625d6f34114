#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/ui/keyboard.h"

namespace ui {

// Script values to native ones. nullopt: the value is not of the kind (the
// caller logs the prop and the kind, never the value, and uses its default).
namespace script {

// A number masked to 32 bits as 0xAARRGGBB, each channel / 255.
std::optional<graphics::Color> ToColor(const foundation::Value& value);
std::optional<std::string> ToString(const foundation::Value& value);
// Booleans count as numbers.
std::optional<double> ToDouble(const foundation::Value& value);
std::optional<int64_t> ToInteger(const foundation::Value& value);
// Numbers count as booleans.
std::optional<bool> ToBoolean(const foundation::Value& value);
// "default", "dark" or "light".
std::optional<KeyboardAppearance> ToKeyboardAppearance(const foundation::Value& value);

}  // namespace script
}  // namespace ui
