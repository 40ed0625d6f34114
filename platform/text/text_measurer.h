#pragma once

#include <string_view>
#include <vector>

#include "platform/graphics/font.h"

namespace text {

// Vertical measures of a font, in points.
struct FontMetrics {
  double ascent = 0;
  double descent = 0;
  double lineHeight = 0;  // ascent + descent + leading
};

// Measures text for layout; never draws. Implementations may cache, so the
// calls are not const; each says which threads may call it.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // One advance per UTF-16 unit of `text`: a character's (or a cluster's)
  // width on its first unit, 0 on the others.
  virtual std::vector<double> advances(std::u16string_view text, const graphics::Font& font) = 0;
  virtual FontMetrics metrics(const graphics::Font& font) = 0;
  // How far the ink of `text` reaches below its baseline, in points, at
  // least the font's descent (marks under descenders reach past it). Here:
  // the descent.
  virtual double inkDescent(std::u16string_view text, const graphics::Font& font) {
    (void)text;
    return metrics(font).descent;
  }
};

// Metrics for tests, the same on every machine: 0.5 em per code point (a
// surrogate pair is one), 1.0 em for emoji and wide (CJK) ones, 0.25 em
// for a space, nothing for joiners, variation selectors and the soft
// hyphen (Pango shows it only at a break); ascent 0.8,
// descent 0.2, line height 1.2 em. A font size that is not a positive
// number measures as 0. Any thread.
class FixedMetricMeasurer : public TextMeasurer {
 public:
  std::vector<double> advances(std::u16string_view text, const graphics::Font& font) override;
  FontMetrics metrics(const graphics::Font& font) override;
  // The width of one code point, in em.
  static double Ems(char32_t codePoint);
};

}  // namespace text
