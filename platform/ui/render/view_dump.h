#pragma once

#include <filesystem>
#include <string>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/view.h"

namespace ui {

// The tree below a view as values, one dictionary per view, keys always in
// this order:
//   "class", "tag", "frame" [x, y, w, h] (in the superview), "transform"
//   [a, b, c, d, tx, ty] (unless identity), "bounds" (unless at the origin),
//   "hidden", "alpha", "backgroundColor", "layer" (corner radius, masking,
//   border, z, rasterizing, sublayers with their gradients and shapes),
//   "recognizers" (class names), then the view's own keys (View::describe:
//   text and highlight rects, image source and size, ...), then "subviews".
// Keys left at their defaults are left out, except class, tag, frame,
// hidden and alpha. Colours are "#rrggbbaa"; numbers are rounded to 0.01
// (whole ones written without a fraction, non-finite ones as null). The
// tree is laid out first. Main thread only.
foundation::Value DumpView(View& view);
// DumpView as JSON text, indented by two spaces, ending in a newline.
std::string DumpViewJson(View& view);
bool WriteViewDump(View& view, const std::filesystem::path& file, std::string* error = nullptr);

// The pieces views use in their describe().
foundation::Value DumpNumber(double v);
foundation::Value DumpColor(const graphics::Color& color);
foundation::Value DumpRect(const graphics::Rect& rect);
foundation::Value DumpSize(const graphics::Size& size);

}  // namespace ui
