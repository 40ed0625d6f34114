#pragma once

#include <string>

namespace graphics {

// A font by name and point size; measurers and renderers map the name to a
// face.
struct Font {
  std::string name;
  double size = 0;

  friend bool operator==(const Font&, const Font&) = default;
};

}  // namespace graphics
