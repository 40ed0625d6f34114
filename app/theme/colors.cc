/*
 * Builds the palette from 0xAARRGGBB constants, each accessor returning a fresh colour through
 * argbColor.
 */
#include "app/theme/colors.h"

namespace cvn {

graphics::Color argbColor(uint32_t argb) {
  // Single precision, as the palette was always computed.
  auto channel = [argb](int shift) { return static_cast<float>((argb >> shift) & 0xFF) / 255.0f; };
  // Red, green and blue come from bits 16, 8 and 0 and alpha from bit 24; for example, a byte of
  // 0x80 gives 128/255 ≈ 0.502 and 0xFF gives exactly 1.
  return {channel(16), channel(8), channel(0), channel(24)};
}

graphics::Color linkColor() { return argbColor(0xFF00B0F4); }
graphics::Color brandColor() { return argbColor(0xFF738BD7); }
graphics::Color primary100Color() { return argbColor(0xFFF6F6F7); }
graphics::Color primary200Color() { return argbColor(0xFFDCDDDE); }
graphics::Color primary300Color() { return argbColor(0xFFB9BBBE); }
graphics::Color primary400Color() { return argbColor(0xFF72767D); }
graphics::Color primary500Color() { return argbColor(0xFF4F545C); }
graphics::Color primary600Color() { return argbColor(0xFF36393F); }
graphics::Color primary630Color() { return argbColor(0xFF2F3136); }
graphics::Color primary700Color() { return argbColor(0xFF202225); }
graphics::Color primaryColor() { return primary500Color(); }
graphics::Color statusRedColor() { return argbColor(0xFFF04747); }
graphics::Color statusYellowColor() { return argbColor(0xFFFAA61A); }
graphics::Color statusGreenColor() { return argbColor(0xFF43B581); }

}  // namespace cvn
