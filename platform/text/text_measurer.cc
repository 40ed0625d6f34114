/*
 * Gives each code point a fixed width in em and each font fixed vertical measures, so layout comes
 * out the same on every machine. advances walks the text one code point at a time through
 * CodePointAt, converts each code point's em width from Ems into points, and puts it on that code
 * point's first unit.
 */
#include "platform/text/text_measurer.h"

#include <cmath>

#include "platform/text/utf16.h"

namespace text {
namespace {

// A NaN, infinite, zero or negative size gives 0, so every advance and metric is 0 and nothing
// passes NaN on to layout.
double Em(const graphics::Font& font) {
  return std::isfinite(font.size) && font.size > 0 ? font.size : 0;
}

bool In(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

bool IsEmoji(char32_t c) {
  return In(c, 0x1F000, 0x1FAFF) || In(c, 0x2600, 0x27BF) || In(c, 0x2B00, 0x2BFF);
}

// East Asian wide and full-width blocks.
bool IsWide(char32_t c) {
  return In(c, 0x1100, 0x115F) || In(c, 0x2E80, 0x303E) || In(c, 0x3041, 0x33FF) ||
         In(c, 0x3400, 0x4DBF) || In(c, 0x4E00, 0x9FFF) || In(c, 0xA000, 0xA4CF) ||
         In(c, 0xAC00, 0xD7A3) || In(c, 0xF900, 0xFAFF) || In(c, 0xFE30, 0xFE4F) ||
         In(c, 0xFF00, 0xFF60) || In(c, 0xFFE0, 0xFFE6) || In(c, 0x20000, 0x3FFFD);
}

}  // namespace

double FixedMetricMeasurer::Ems(char32_t c) {
  if (c == U' ') return 0.25;
  // A soft hyphen shows only where a line breaks at it, as Pango's does.
  if (c == 0xAD || In(c, 0x200B, 0x200D) || In(c, 0xFE00, 0xFE0F)) return 0;
  if (IsEmoji(c) || IsWide(c)) return 1.0;
  return 0.5;
}

std::vector<double> FixedMetricMeasurer::advances(std::u16string_view text,
                                                  const graphics::Font& font) {
  // Zero-filled so the second unit of a surrogate pair keeps its 0 advance.
  std::vector<double> out(text.size(), 0.0);
  double em = Em(font);
  for (size_t i = 0; i < text.size();) {
    size_t units;
    char32_t c = CodePointAt(text, i, &units);
    // Example at size 16: "a" followed by an emoji pair gives {8, 16, 0}.
    out[i] = Ems(c) * em;
    i += units;
  }
  return out;
}

FontMetrics FixedMetricMeasurer::metrics(const graphics::Font& font) {
  double em = Em(font);
  // At size 10 this gives ascent 8, descent 2 and line height 12, which leaves 2 points of
  // leading.
  return {0.8 * em, 0.2 * em, 1.2 * em};
}

}  // namespace text
