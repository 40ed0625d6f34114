#pragma once

#include <cstdint>

#include "platform/graphics/color.h"

// The application's palette. Every call makes a new colour; none keeps state.
namespace cvn {

// 0xAARRGGBB: each channel's byte over 255.
graphics::Color argbColor(uint32_t argb);

graphics::Color linkColor();
graphics::Color brandColor();
graphics::Color primary100Color();
graphics::Color primary200Color();
graphics::Color primary300Color();
graphics::Color primary400Color();
graphics::Color primary500Color();
graphics::Color primary600Color();
graphics::Color primary630Color();
graphics::Color primary700Color();
// primary500Color.
graphics::Color primaryColor();
graphics::Color statusRedColor();
graphics::Color statusYellowColor();
graphics::Color statusGreenColor();

}  // namespace cvn
