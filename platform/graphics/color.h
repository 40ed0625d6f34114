#pragma once

namespace graphics {

// Straight (not premultiplied) RGBA, each channel 0..1 in single precision.
struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 1;

  static Color White() { return {1, 1, 1, 1}; }
  static Color Black() { return {0, 0, 0, 1}; }
  static Color Clear() { return {0, 0, 0, 0}; }

  Color withAlpha(float a) const { return {red, green, blue, a}; }

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace graphics
