#pragma once

#include <optional>

#include "platform/graphics/color.h"

namespace cvn {

// The renderer's options, passed unchanged to every nested level. Absent
// means NO or none ("options nil" is a default-made value).
struct ContentOptions {
  // "dark": the theme of the default text colour, inline code, code blocks
  // and spoilers.
  bool dark = false;
  // "mentioned": mentions lose their background pill (the row itself is
  // highlighted).
  bool mentioned = false;
  // "linkColor": links without a colour of their own.
  std::optional<graphics::Color> linkColor;
  // "animateEmoji": custom emoji load their animated source.
  bool animateEmoji = false;
  // "textColor": "text" runs that inherit no colour; none: the default text
  // colour.
  std::optional<graphics::Color> textColor;
};

}  // namespace cvn
