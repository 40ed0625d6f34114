#include "platform/ui/route_picker_view.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/value.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"

namespace ui {

void RoutePickerView::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  const graphics::Rect b = bounds();
  // The glyph fills a square of 24 units centred in the bounds, as a 24-pt
  // button icon does.
  const double side = std::min(std::abs(b.width()), std::abs(b.height()));
  if (!(side > 0) || !std::isfinite(side)) return;
  const double u = side / 24;
  const double cx = b.midX(), cy = b.midY() - u;  // the waves' centre
  cairo_t* cr = canvas.cairo();
  canvas.setColor(tintColor());
  cairo_set_line_width(cr, 1.6 * u);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // Three waves opening upwards, cut off where the triangle rises.
  for (double r : {3.0, 6.0, 9.0}) {
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r * u, M_PI * 0.75, M_PI * 2.25);
    cairo_stroke(cr);
  }
  // The triangle below, its tip at the waves' centre.
  cairo_new_path(cr);
  cairo_move_to(cr, cx, cy + 2 * u);
  cairo_line_to(cr, cx + 6 * u, cy + 11 * u);
  cairo_line_to(cr, cx - 6 * u, cy + 11 * u);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void RoutePickerView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  View::describe(entry);
  graphics::Color tint = tintColor();
  entry.set("tintColor", foundation::MakeArray({tint.red, tint.green, tint.blue, tint.alpha}));
}

}  // namespace ui
